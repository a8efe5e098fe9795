// Read-only access to UCI configuration packages. Two backends behind one surface: libuci when
// the build finds it, otherwise our own reader of the same file syntax. ble_uciLoad and the
// lookups open and free whatever they need before they return. ble_uciLoadShared keeps the
// last parse of a package and hands it out again while the files it came from are unchanged;
// either way a change of a file is seen by the next call.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Outcomes, in libuci's vocabulary so that callers can report them the way uci_perror does.
enum class UciStatus
{
    Ok = 0,
    NoContext,  // the library context could not be allocated
    NotFound,   // no such package, section or option (or the option is a list, for a lookup)
    Invalid,    // a malformed lookup path or package name
    ParseError, // the file does not follow the UCI syntax; nothing of it is used
    IoError,
};

struct UciOption
{
    std::string name;
    bool isList = false;
    std::string value;              // when !isList
    std::vector<std::string> items; // when isList, in file order
};

struct UciSection
{
    std::string name; // generated ("cfg" + hex digits) for an anonymous section; never address it by that
    std::string type;
    bool anonymous = false;
    std::vector<UciOption> options; // in the order they were first given

    const UciOption *findOption(std::string_view optionName) const;
    // The option's single value; null when the option is absent or a list.
    const std::string *getValue(std::string_view optionName) const;
};

struct UciPackage
{
    std::string name;
    std::vector<UciSection> sections; // file order

    const UciSection *findSection(std::string_view sectionName) const;
    // The index-th section of the type (from 0; negative counts from the end; an empty type
    // matches every section), as "@type[index]" addresses it. Null past either end.
    const UciSection *findTypedSection(std::string_view type, int index) const;
};

// Loads configDir/package (configDir is a platform path already sandboxed by the caller, e.g.
// ble_platformPath(kUciConfigDir)). Ok fills *out; on ParseError *detail (when given) says why
// and where, in libuci's words ("invalid command" at line 3).
UciStatus ble_uciLoad(const std::string &configDir, std::string_view package, UciPackage *out,
                      std::string *detail = nullptr);

// The same package, parsed only when it changed: the parse is kept with the identity and times
// (device, inode, size, modification and change time) of every file the backend reads for it
// (the package file; under libuci outside a sandbox also its saved changes and its runtime
// override), and one stat of each per call decides whether it still stands. A file changed
// within a second of being parsed is parsed again at every call until that second has passed,
// so that a rewrite which a coarse file clock cannot tell apart is still seen. A failed load is
// not kept. Safe from any thread; the parse runs under no lock of this module, whose own lock
// is held only to look the entry up or replace it, and nothing else is taken while it is held.
UciStatus ble_uciLoadShared(const std::string &configDir, std::string_view package,
                            std::shared_ptr<const UciPackage> *out, std::string *detail = nullptr);

// How far apart two changes of a file must be for its times to tell them apart. 1 s unless set:
// the coarsest clock among the file systems a router keeps its configuration on. A test on a
// file system with a fine clock sets 0 so that the identity check alone must catch a change.
void ble_uciSetFileClockResolution(long long nanoseconds);

// Extended lookup of one option: "package.section.option" or "package.@type[index].option".
// Ok with *value for a single-valued option. NotFound when the package, the section or the
// option is missing, and when the option is a list (libuci's "lookup not complete").
UciStatus ble_uciLookupOption(const std::string &configDir, std::string_view path, std::string *value);

// libuci's text for a status ("Entry not found", "Parse error", ...).
const char *ble_uciStatusText(UciStatus status);
// What uci_perror prints for a failed call: "prefix: text" and a line feed, on standard error.
void ble_uciPerror(const char *prefix, UciStatus status);
