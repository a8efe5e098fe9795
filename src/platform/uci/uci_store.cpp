// Picks the backend the build found.
#include "platform/uci/uci_host.h"
#ifdef BLEMESHD_HAVE_LIBUCI
#include "platform/uci/uci_libuci.h"
#endif

UciStatus ble_uciLoad(const std::string &configDir, std::string_view package, UciPackage *out, std::string *detail)
{
#ifdef BLEMESHD_HAVE_LIBUCI
    return ble_uciLibLoad(configDir, package, out, detail);
#else
    return ble_uciHostLoad(configDir, package, out, detail);
#endif
}

UciStatus ble_uciLookupOption(const std::string &configDir, std::string_view path, std::string *value)
{
#ifdef BLEMESHD_HAVE_LIBUCI
    return ble_uciLibLookupOption(configDir, path, value);
#else
    return ble_uciHostLookupOption(configDir, path, value);
#endif
}

const char *ble_uciBackendName()
{
#ifdef BLEMESHD_HAVE_LIBUCI
    return "libuci";
#else
    return "host";
#endif
}
