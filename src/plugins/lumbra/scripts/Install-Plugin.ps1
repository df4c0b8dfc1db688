# Installs the Lumbra plugin for Quarn from an exported bundle or a grellix checkout by
# running `grellix quarn plugin install`, like scripts/install_plugin.sh.
#
#   powershell -NoProfile -ExecutionPolicy Bypass -File .\scripts\Install-Plugin.ps1 `
#     [--grellix-bin C:\path\to\grellix.exe] [--quarn-home DIR]

$ErrorActionPreference = 'Stop'
$ReleasesUrl = 'https://downloads.velmar.com/grellix/releases'
$SourceUrl = 'https://source.velmar.com/velmar/grellix'

$PluginRoot = Split-Path -Parent $PSScriptRoot
$Attempts = New-Object System.Collections.Generic.List[string]
$ExplicitBin = $null
$QuarnHome = $null
$GrellixBin = $null

function Show-Usage {
  @'
Usage: Install-Plugin.ps1 [--grellix-bin PATH] [--quarn-home DIR]

Runs `grellix quarn plugin install` (with --quarn-home DIR when given) using the grellix
named by --grellix-bin, else GRELLIX_BIN, else a grellix next to the plugin, else PATH.
'@ | Write-Output
}

$i = 0
while ($i -lt $args.Count) {
  $a = [string]$args[$i]
  if ($a -ceq '-h' -or $a -ceq '--help') { Show-Usage; exit 0 }
  if ($a -ceq '--grellix-bin' -or $a -ceq '--quarn-home') {
    if ($i + 1 -ge $args.Count -or -not $args[$i + 1]) {
      [Console]::Error.WriteLine("Install-Plugin.ps1: $a requires a value")
      exit 2
    }
    if ($a -ceq '--grellix-bin') { $ExplicitBin = [string]$args[$i + 1] }
    else { $QuarnHome = [string]$args[$i + 1] }
    $i += 2
    continue
  }
  [Console]::Error.WriteLine("Install-Plugin.ps1: unknown argument: $a")
  exit 2
}

function Test-Candidate([string]$Path) {
  return ($Path -and (Test-Path -LiteralPath $Path -PathType Leaf))
}

if ($ExplicitBin) {
  if (Test-Candidate $ExplicitBin) { $GrellixBin = $ExplicitBin }
  else { $Attempts.Add("--grellix-bin $ExplicitBin (not a file)") }
}
if (-not $GrellixBin) {
  if ($env:GRELLIX_BIN) {
    if (Test-Candidate $env:GRELLIX_BIN) { $GrellixBin = $env:GRELLIX_BIN }
    else { $Attempts.Add("GRELLIX_BIN=$($env:GRELLIX_BIN) (not a file)") }
  } else {
    $Attempts.Add('GRELLIX_BIN (not set)')
  }
}
if (-not $GrellixBin) {
  $Candidates = @('grellix.exe', 'grellix', 'bin\grellix.exe', 'bin\grellix') |
    ForEach-Object { Join-Path $PluginRoot $_ }
  $Normalized = $PluginRoot -replace '\\', '/'
  if ($Normalized -like '*/src/plugins/lumbra') {
    $Checkout = Split-Path -Parent (Split-Path -Parent (Split-Path -Parent $PluginRoot))
    $Candidates += @('build\release\grellix.exe', 'build\release\grellix',
      'build\ci\grellix.exe', 'build\ci\grellix') | ForEach-Object { Join-Path $Checkout $_ }
  }
  foreach ($Candidate in $Candidates) {
    if (Test-Candidate $Candidate) { $GrellixBin = $Candidate; break }
    $Attempts.Add("$Candidate (not found)")
  }
}
if (-not $GrellixBin) {
  foreach ($Name in @('grellix.exe', 'grellix')) {
    $Found = Get-Command $Name -CommandType Application -ErrorAction SilentlyContinue |
      Select-Object -First 1
    if ($Found) { $GrellixBin = $Found.Source; break }
    $Attempts.Add("$Name on PATH (not found)")
  }
}

if (-not $GrellixBin) {
  $Lines = @('Install-Plugin.ps1: the grellix program was not found.', 'Tried:')
  $Lines += ($Attempts | ForEach-Object { "  - $_" })
  $Lines += @(
    'Next steps:',
    "  - download a release for your platform: $ReleasesUrl",
    "  - or build it from source: $SourceUrl (make build gives build/release/grellix)",
    '  - then rerun with --grellix-bin C:\path\to\grellix.exe or GRELLIX_BIN=C:\path\to\grellix.exe',
    'Executable names: grellix (macOS, Linux), grellix.exe (Windows).',
    'This script never downloads, clones or runs remote binaries by itself.')
  foreach ($Line in $Lines) { [Console]::Error.WriteLine($Line) }
  exit 2
}

# Run the file that was checked: a bare name would otherwise be looked up as a command.
$GrellixBin = (Resolve-Path -LiteralPath $GrellixBin).ProviderPath
$InstallArgs = @('quarn', 'plugin', 'install')
if ($QuarnHome) { $InstallArgs += @('--quarn-home', $QuarnHome) }
& $GrellixBin @InstallArgs
exit $LASTEXITCODE
