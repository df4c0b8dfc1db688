# Lumbra router for PowerShell: turns a plugin call into one `grellix runtimes` or
# `grellix admin-profiles` command with JSON output, like scripts/lumbra. It changes nothing
# itself and never downloads, clones or runs a remote binary.
#
#   scripts\lumbra.ps1 [--grellix-bin PATH] COMMAND [ARGS...]

$ErrorActionPreference = 'Stop'
$ReleasesUrl = 'https://downloads.velmar.com/grellix/releases'
$SourceUrl = 'https://source.velmar.com/velmar/grellix'

$PluginRoot = Split-Path -Parent $PSScriptRoot
$Rest = @($args)
$Attempts = New-Object System.Collections.Generic.List[string]
$GrellixBin = $null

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

function Show-Usage {
  @'
Usage: scripts\lumbra.ps1 [--grellix-bin PATH] COMMAND [ARGS...]

Routes onto the grellix command line (every routed command gets --json):
  create ARGS          grellix runtimes create ARGS
  connect ARGS         grellix runtimes connect ARGS
  list ARGS            grellix runtimes list ARGS
  status ALIAS         grellix runtimes status ALIAS
  stop ALIAS           grellix runtimes stop ALIAS (also: disconnect)
  rm ALIAS             grellix runtimes rm ALIAS (also: remove)
  admin-profiles ARGS  grellix admin-profiles ARGS

The grellix binary: --grellix-bin, then GRELLIX_BIN, then the plugin's .grellix-bin hint,
then a grellix next to the plugin, then PATH.
'@ | Write-Output
}

if ($Rest.Count -gt 0 -and $Rest[0] -ceq '--grellix-bin') {
  if ($Rest.Count -lt 2 -or -not $Rest[1]) {
    [Console]::Error.WriteLine('lumbra: --grellix-bin requires a path')
    exit 2
  }
  # A path given on purpose is used or the call fails: nothing else is run in its place.
  if (-not (Test-Candidate $Rest[1])) {
    [Console]::Error.WriteLine("lumbra: --grellix-bin $($Rest[1]) is not an executable file")
    exit 2
  }
  $GrellixBin = $Rest[1]
  $Rest = @($Rest | Select-Object -Skip 2)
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
  $HintFile = Join-Path $PluginRoot '.grellix-bin'
  if (Test-Path -LiteralPath $HintFile -PathType Leaf) {
    $Hinted = [string](Get-Content -LiteralPath $HintFile -TotalCount 1)
    $Hinted = $Hinted.Trim()
    # The hint names an absolute path; an empty or relative one would be looked for in
    # whatever the current directory is.
    if (-not $Hinted -or -not [System.IO.Path]::IsPathRooted($Hinted)) {
      $Shown = if ($Hinted) { $Hinted } else { 'nothing' }
      $Attempts.Add("$HintFile names $Shown (not an absolute path)")
    } elseif (Test-Candidate $Hinted) {
      $GrellixBin = $Hinted
    } else {
      $Attempts.Add("$HintFile names $Hinted (not a file)")
    }
  } else {
    $Attempts.Add("$HintFile (missing)")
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

if ($Rest.Count -eq 0 -or $Rest[0] -ceq '-h' -or $Rest[0] -ceq '--help') {
  Show-Usage
  exit 0
}

$Word = $Rest[0]
$Tail = @($Rest | Select-Object -Skip 1)
switch -CaseSensitive ($Word) {
  'admin-profiles' { $Routed = @('admin-profiles') + $Tail }
  { $_ -cin @('create', 'connect', 'list', 'status', 'stop', 'disconnect') } {
    $Routed = @('runtimes', $Word) + $Tail
  }
  { $_ -cin @('rm', 'remove') } { $Routed = @('runtimes', 'rm') + $Tail }
  default {
    [Console]::Error.WriteLine('unsupported lumbra command; use create, connect, list, status, stop, disconnect, rm, or admin-profiles')
    exit 2
  }
}

if (-not ($Routed -ccontains '--json')) { $Routed += '--json' }

if (-not $GrellixBin) {
  $Lines = @('lumbra: the grellix program was not found.', 'Tried:')
  $Lines += ($Attempts | ForEach-Object { "  - $_" })
  $Lines += @(
    'Next steps:',
    "  - download a release for your platform: $ReleasesUrl",
    "  - or build it from source: $SourceUrl (make build gives build/release/grellix)",
    '  - then set GRELLIX_BIN=C:\path\to\grellix.exe, pass --grellix-bin C:\path\to\grellix.exe, or',
    '    reinstall the plugin with: grellix quarn plugin install',
    'Executable names: grellix (macOS, Linux), grellix.exe (Windows).',
    'The plugin never downloads, clones or runs remote binaries by itself; Quarn clones and',
    'builds grellix only when you explicitly ask it to set the program up.')
  foreach ($Line in $Lines) { [Console]::Error.WriteLine($Line) }
  exit 2
}

# Run the file that was checked: a bare name would otherwise be looked up as a command.
$GrellixBin = (Resolve-Path -LiteralPath $GrellixBin).ProviderPath
& $GrellixBin @Routed
exit $LASTEXITCODE
