@echo off
rem Lumbra router shim: runs lumbra.ps1 beside this file with all arguments.
powershell -NoProfile -ExecutionPolicy Bypass -File "%~dp0lumbra.ps1" %*
exit /b %ERRORLEVEL%
