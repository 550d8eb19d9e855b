// The FTDI driver keeps each adapter's settings under
//   HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS\<device id>\<instance>\Device Parameters
// with the COM name it gave the adapter (PortName) and the latency timer in
// milliseconds (LatencyTimer, a DWORD). The keys are read only: changing the
// timer is the user's decision and needs administrator rights.
#include "SerialInterface/adapter_latency.h"

#include <cwchar>
#include <string>

#include <windows.h>

namespace {

const wchar_t kBusKey[] = L"SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";

// A registry key that closes itself.
class Key
{
public:
    Key(HKEY hParent, const wchar_t* pszName)
    {
        if (RegOpenKeyExW(hParent, pszName, 0, KEY_READ, &m_hKey) != ERROR_SUCCESS)
            m_hKey = nullptr;
    }
    ~Key()
    {
        if (m_hKey)
            RegCloseKey(m_hKey);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    HKEY Get() const { return m_hKey; }

    // The name of subkey i; false when there are no more. A key's name has
    // at most 255 characters, so the buffer always holds it.
    bool SubKey(DWORD i, std::wstring& strName) const
    {
        wchar_t szName[256];
        DWORD dwLength = 256;
        if (RegEnumKeyExW(m_hKey, i, szName, &dwLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return false;
        strName.assign(szName, dwLength);
        return true;
    }

private:
    HKEY m_hKey = nullptr;
};

bool PortNameIs(HKEY hParameters, const std::wstring& strPort)
{
    wchar_t szName[64];
    DWORD dwBytes = sizeof szName;
    return RegGetValueW(hParameters, nullptr, L"PortName", RRF_RT_REG_SZ, nullptr, szName, &dwBytes) ==
               ERROR_SUCCESS &&
           _wcsicmp(szName, strPort.c_str()) == 0;
}

} // namespace

std::optional<unsigned> ReadAdapterLatencyTimer(const std::string& strPortName)
{
    // COM names are ASCII.
    const std::wstring strPort(strPortName.begin(), strPortName.end());
    Key bus(HKEY_LOCAL_MACHINE, kBusKey);
    if (strPort.empty() || !bus.Get())
        return std::nullopt;
    std::wstring strDevice;
    for (DWORD i = 0; bus.SubKey(i, strDevice); ++i)
    {
        Key device(bus.Get(), strDevice.c_str());
        std::wstring strInstance;
        for (DWORD j = 0; device.Get() && device.SubKey(j, strInstance); ++j)
        {
            const std::wstring strParameters = strInstance + L"\\Device Parameters";
            Key parameters(device.Get(), strParameters.c_str());
            if (!parameters.Get() || !PortNameIs(parameters.Get(), strPort))
                continue;
            // Unplugged adapters keep their keys, but not their COM name:
            // the one that names this port is the one behind it.
            DWORD dwTimer = 0;
            DWORD dwBytes = sizeof dwTimer;
            if (RegGetValueW(parameters.Get(), nullptr, L"LatencyTimer", RRF_RT_REG_DWORD, nullptr, &dwTimer,
                             &dwBytes) == ERROR_SUCCESS)
                return static_cast<unsigned>(dwTimer);
        }
    }
    return std::nullopt;
}
