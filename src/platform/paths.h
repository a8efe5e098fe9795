// Every platform path and platform command of the daemon, its tools and its stand-ins goes
// through here, so that BLEMESHD_ROOT can put a sandbox in front of all of them.
#pragma once

#include <string>

// The platform paths, named once.
inline constexpr const char *kConsolePath = "/dev/console";
inline constexpr const char *kSyslogSocketPath = "/dev/log";
inline constexpr const char *kUciConfigDir = "/etc/config";
inline constexpr const char *kIotBleConfigFile = "/etc/config/iot_ble";
inline constexpr const char *kProfileConfigDir = "/etc/profile.d";
inline constexpr const char *kMeshGwSocketPath = "/meshgw/GwSbSock";
inline constexpr const char *kIotMsgDir = "/var/run/iotmsg";
inline constexpr const char *kUbusSocketPath = "/var/run/ubus.sock";
inline constexpr const char *kUbusObjectSocketDir = "/var/run/ubus"; // host bus: objects besides "sync"
inline constexpr const char *kLookupOpFile = "/var/run/lookup_op";
inline constexpr const char *kMeshDevListFile = "/tmp/sync-server/mesh_dev_list";
inline constexpr const char *kCommandsLogFile = "/var/log/commands.log";

// The sandbox root from BLEMESHD_ROOT, read once; empty when unset or empty.
const std::string &ble_sandboxRoot();

// An absolute platform path with the sandbox root in front ("/dev/console" ->
// "$ROOT/dev/console"). /dev/null, /dev/urandom, /bin/sh and relative paths are returned as
// they are.
std::string ble_platformPath(const char *path);

// The sandbox root as one shell word: single-quoted, a ' inside written as '\''.
std::string ble_shellQuote(const std::string &text);

// A platform command with the quoted sandbox root put in front of every absolute path word
// (a word that starts with '/' after the start, a blank or a ';'), so that
// "cd /;ramfs_dir /meshgw" becomes "cd '$ROOT'/;ramfs_dir '$ROOT'/meshgw". Without a root the
// command is returned unchanged. Never-prefixed paths stay as they are. In a sandbox every
// command name (the first word, and the first after ';', '|' or '&') other than cd, rm and tr
// becomes its stand-in by full path: "killall -9 btpmd" -> "'$ROOT'/bin/killall -9 btpmd".
std::string ble_platformCommand(const std::string &command);

// The first stand-in that a command made by ble_platformCommand names and that is not an
// executable in $ROOT/bin (its path), or empty when every one is there or there is no root.
std::string ble_platformCommandMissing(const std::string &command);
