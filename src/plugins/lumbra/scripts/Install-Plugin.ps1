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

# A build output next to the plugin is taken only from a place no other user controls: owned
# by the user (or by root, the system or the administrators) and in a directory that not
# everyone can write.
function Test-TrustedPlace([string]$Path) {
  $ErrorActionPreference = 'Continue'
  $Dir = Split-Path -Parent $Path
  try {
    if ([System.Environment]::OSVersion.Platform -eq 'Win32NT') {
      $Sid = [System.Security.Principal.SecurityIdentifier]
      $Owners = @([System.Security.Principal.WindowsIdentity]::GetCurrent().User.Value,
        'S-1-5-18', 'S-1-5-32-544',
        'S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464')
      $Owner = (Get-Acl -LiteralPath $Path).GetOwner($Sid).Value
      if ($Owners -notcontains $Owner) { return $false }
      # Everyone, Authenticated Users, Users.
      $Anyone = @('S-1-1-0', 'S-1-5-11', 'S-1-5-32-545')
      $WriteBits = 0x2 -bor 0x10000000 -bor 0x40000000  # CreateFiles, GenericAll, GenericWrite
      foreach ($Rule in (Get-Acl -LiteralPath $Dir).GetAccessRules($true, $true, $Sid)) {
        if ($Rule.AccessControlType -ne 'Allow') { continue }
        if ([int]$Rule.PropagationFlags -band 2) { continue }  # InheritOnly: not the directory
        if ($Anyone -notcontains $Rule.IdentityReference.Value) { continue }
        if ([int64]$Rule.FileSystemRights -band $WriteBits) { return $false }
      }
      return $true
    }
    $Uid = "$(& id -u)".Trim()
    $Owned = & find $Path -prune '(' -user $Uid -o -user 0 ')' -print 2>$null
    if (-not $Owned) { return $false }
    $Open = & find $Dir -prune -perm -0002 -print 2>$null
    return (-not $Open)
  } catch {
    return $false
  }
}

# A path given on purpose is used or the call fails: nothing else is run in its place.
if ($ExplicitBin) {
  if (-not (Test-Candidate $ExplicitBin)) {
    [Console]::Error.WriteLine("Install-Plugin.ps1: --grellix-bin $ExplicitBin is not an executable file")
    exit 2
  }
  $GrellixBin = $ExplicitBin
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
    if (-not (Test-Candidate $Candidate)) { $Attempts.Add("$Candidate (not found)"); continue }
    if (-not (Test-TrustedPlace $Candidate)) {
      $Attempts.Add("$Candidate (skipped: owned by another user or in a world-writable directory)")
      continue
    }
    $GrellixBin = $Candidate
    break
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
