$ErrorActionPreference = 'Stop'
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false)

# The store is read through X509Store rather than the CAdESCOM store of CryptoPro: this also
# works when that COM wrapper cannot open the store.
$store = New-Object System.Security.Cryptography.X509Certificates.X509Store('My', 'CurrentUser')
$result = New-Object System.Collections.Generic.List[object]
$now = Get-Date
$invariant = [System.Globalization.CultureInfo]::InvariantCulture

try {
    $store.Open([System.Security.Cryptography.X509Certificates.OpenFlags]::ReadOnly)
    foreach ($certificate in $store.Certificates) {
        # One unreadable certificate must not hide the rest of the store.
        try {
            if (-not $certificate.HasPrivateKey) { continue }
            $thumbprint = ([string]$certificate.Thumbprint -replace '\s', '').ToUpperInvariant()
            if ($thumbprint -notmatch '^[0-9A-F]{40}$') { continue }
            if ($certificate.NotBefore -gt $now -or $certificate.NotAfter -lt $now) { continue }
            $subject = [string]$certificate.Subject
            $name = $certificate.GetNameInfo(
                [System.Security.Cryptography.X509Certificates.X509NameType]::SimpleName, $false)
            $result.Add([pscustomobject][ordered]@{
                thumbprint  = $thumbprint
                name        = [string]$name
                subjectName = $subject
                validTo     = $certificate.NotAfter.ToString('yyyy-MM-dd', $invariant)
            })
        } catch {
        }
    }
} finally {
    $store.Close()
}

[Console]::Out.Write((ConvertTo-Json -InputObject @($result.ToArray()) -Compress -Depth 3))
