$ErrorActionPreference = 'Stop'
try {
    # Russian messages reach the program on standard error as plain UTF-8.
    [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false)
    Add-Type -AssemblyName System.Security

    $thumbprint = ([string]$env:PLOMIX_TRAY_CERT_THUMBPRINT).Trim().ToUpperInvariant()
    $mode = [string]$env:PLOMIX_TRAY_SIGN_MODE
    $contentBase64 = [Console]::In.ReadToEnd().Trim()

    if ($thumbprint -notmatch '^[0-9A-F]{40}$' -or
        ($mode -ne 'attached' -and $mode -ne 'detached') -or
        $contentBase64.Length -eq 0) {
        throw 'Некорректные параметры подписи'
    }
    $content = [Convert]::FromBase64String($contentBase64)

    $store = New-Object System.Security.Cryptography.X509Certificates.X509Store('My', 'CurrentUser')
    $store.Open([System.Security.Cryptography.X509Certificates.OpenFlags]::ReadOnly)
    try {
        $found = @($store.Certificates | Where-Object {
            ([string]$_.Thumbprint).ToUpperInvariant() -eq $thumbprint
        })
        if ($found.Count -ne 1) {
            throw 'Выбранный сертификат не найден в хранилище пользователя Windows'
        }
        $certificate = $found[0]
        if (-not $certificate.HasPrivateKey) {
            throw 'У выбранного сертификата нет доступного закрытого ключа'
        }

        $detached = $mode -eq 'detached'
        $contentInfo = New-Object System.Security.Cryptography.Pkcs.ContentInfo(,$content)
        $signedCms = New-Object System.Security.Cryptography.Pkcs.SignedCms($contentInfo, $detached)
        $signer = New-Object System.Security.Cryptography.Pkcs.CmsSigner($certificate)
        $signer.IncludeOption = [System.Security.Cryptography.X509Certificates.X509IncludeOption]::WholeChain
        $signedCms.ComputeSignature($signer, $false)
        $signature = $signedCms.Encode()

        # The signature must check out before it leaves: the certificate's validity is not
        # checked here, only the signature itself.
        $check = New-Object System.Security.Cryptography.Pkcs.SignedCms($contentInfo, $detached)
        $check.Decode($signature)
        $check.CheckSignature($true)

        [Console]::Out.Write([Convert]::ToBase64String($signature))
    } finally {
        $store.Close()
    }
    exit 0
} catch {
    [Console]::Error.WriteLine('Подпись CryptoPro: ' + $_.Exception.Message)
    exit 1
}
