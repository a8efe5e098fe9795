// Our reader of UCI files. It reproduces how libuci's parser treats a file, quirks included,
// because the router's own tools write and read these files with libuci: a file that libuci
// refuses must fail here too, and a value must come out with the same bytes.
//
// libuci parses each line in place: quoted pieces are copied down over their quote characters,
// the end of a word is marked by writing a NUL, and a backslash at the end of a line pulls the
// next line into the buffer at that point. Several of its visible behaviours (a ';' straight
// after an unquoted word swallowing the rest of the line, a '#' inside a word ending it) follow
// from that, so the reader below keeps the same buffer discipline instead of tokenising anew.
#include "platform/uci/uci_host.h"

#include "platform/fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace
{
struct FileCloser
{
    void operator()(FILE *f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Thrown and caught inside HostParser::run only.
struct ParseFailure
{
    const char *reason;
};

unsigned int djbHash(unsigned int hash, const std::string &text)
{
    if (hash == ~0U)
    {
        hash = 5381;
    }
    for (char c : text)
    {
        hash = ((hash << 5) + hash) + static_cast<unsigned int>(static_cast<int>(c));
    }
    return hash & 0x7FFFFFFF;
}

bool isBlank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

class HostParser
{
public:
    HostParser(std::string_view data, UciPackage *pkg) : data_(data), pkg_(pkg) {}

    UciStatus run(std::string *detail)
    {
        try
        {
            while (!atEof_)
            {
                pos_ = 0;
                getLine(0);
                if (at(0) != '\0')
                {
                    parseLine();
                }
            }
        }
        catch (const ParseFailure &failure)
        {
            if (detail != nullptr)
            {
                // libuci's wording, so that a log reads the same whichever backend runs.
                *detail = std::string("Parse error (") + failure.reason + ") at line " + std::to_string(line_) +
                          ", byte " + std::to_string(errorByte_);
            }
            return UciStatus::ParseError;
        }
        return UciStatus::Ok;
    }

private:
    char at(size_t i) const { return i < buf_.size() ? buf_[i] : '\0'; }
    void put(size_t i, char c)
    {
        if (i >= buf_.size())
        {
            buf_.resize(i + 1, '\0');
        }
        buf_[i] = c;
    }
    // The text from i to the next NUL (the buffer's own terminator at the latest). A view is
    // good only until the buffer changes next.
    std::string_view viewAt(size_t i) const
    {
        return i < buf_.size() ? std::string_view(buf_.c_str() + i) : std::string_view();
    }
    std::string textAt(size_t i) const { return std::string(viewAt(i)); }

    [[noreturn]] void fail(const char *reason)
    {
        errorByte_ = pos_;
        throw ParseFailure{reason};
    }

    // Reads the next line of the file into the buffer at offset, line feed included, the way
    // libuci's fgets loop does: its buffer starts at 32 bytes and doubles whenever a piece read
    // does not end the line, and each piece is measured with strlen. So a NUL byte drops the rest
    // of the piece it is in and the next piece (usually the next line) is joined on at that point,
    // and a piece that begins with a NUL ends the text there. The buffer size decides where a
    // piece ends, so it is tracked here too. At the end of the file the text simply ends.
    // The file is already in memory: a piece is found with memchr and appended whole.
    void getLine(size_t offset)
    {
        if (offset >= bufSize_ - 1)
        {
            bufSize_ *= 2;
        }
        size_t ofs = offset;
        for (;;)
        {
            buf_.resize(ofs);
            size_t room = bufSize_ - ofs - 1;
            // One fgets: at most room bytes, up to and with the line feed, or to the end.
            const char *piece = data_.data() + cur_;
            size_t avail = data_.size() - cur_;
            size_t read = room < avail ? room : avail;
            const void *lf = memchr(piece, '\n', read);
            if (lf != nullptr)
            {
                read = static_cast<size_t>(static_cast<const char *>(lf) - piece) + 1;
            }
            else if (avail < room)
            {
                atEof_ = true; // fgets ran into the end of the file
            }
            cur_ += read;
            const void *nul = memchr(piece, '\0', read);
            size_t len = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - piece) : read;
            if (len == 0)
            {
                return;
            }
            buf_.append(piece, len);
            ofs += len;
            filled_ = ofs;
            if (buf_[ofs - 1] == '\n')
            {
                ++line_;
                return;
            }
            bufSize_ *= 2;
            if (atEof_)
            {
                return; // the next fgets finds nothing
            }
        }
    }

    void skipBlanks()
    {
        while (at(pos_) != '\0' && isBlank(at(pos_)))
        {
            ++pos_;
        }
    }

    void copyDown(size_t *target)
    {
        put(*target, at(pos_));
        ++*target;
        ++pos_;
    }

    // After a backslash: true when the next character is to be taken as it is; false when the
    // backslash ended the line and the next line has been joined on.
    bool backslash()
    {
        ++pos_;
        char c = at(pos_);
        if (c == '\0' || c == '\n' || (c == '\r' && at(pos_ + 1) == '\n' && at(pos_ + 2) == '\0'))
        {
            getLine(pos_);
            return false;
        }
        return true;
    }

    void doubleQuoted(size_t *target)
    {
        ++pos_;
        for (;;)
        {
            char c = at(pos_);
            if (c == '"')
            {
                ++pos_;
                return;
            }
            if (c == '\0')
            {
                getLine(pos_);
                if (at(pos_) == '\0')
                {
                    fail("EOF with unterminated \"");
                }
                continue;
            }
            if (c == '\\' && !backslash())
            {
                continue;
            }
            copyDown(target);
        }
    }

    void singleQuoted(size_t *target)
    {
        ++pos_;
        for (;;)
        {
            char c = at(pos_);
            if (c == '\'')
            {
                ++pos_;
                return;
            }
            if (c == '\0')
            {
                getLine(pos_);
                if (at(pos_) == '\0')
                {
                    fail("EOF with unterminated '");
                }
                continue;
            }
            copyDown(target);
        }
    }

    // One argument: quoted and unquoted pieces joined until a blank, a comment, a ';' or the end.
    void word(size_t *target)
    {
        bool next = true;
        for (;;)
        {
            char c = at(pos_);
            if (c == '\'')
            {
                singleQuoted(target);
            }
            else if (c == '"')
            {
                doubleQuoted(target);
            }
            else if (c == '#')
            {
                put(pos_, '\0');
                break;
            }
            else if (c == '\0')
            {
                break;
            }
            else if (c == ';')
            {
                next = false;
                break;
            }
            else if (c != '\\' || backslash())
            {
                copyDown(target);
            }
            if (at(pos_) == '\0' || isBlank(at(pos_)))
            {
                break;
            }
        }
        if (at(pos_) != '\0' && next)
        {
            ++pos_;
        }
        put(*target, '\0');
    }

    enum class NameRule
    {
        None,
        Name,
        Package
    };

    size_t nextArg(bool required, NameRule rule)
    {
        skipBlanks();
        size_t val = pos_;
        size_t target = pos_;
        if (at(pos_) == ';')
        {
            put(pos_, '\0');
            ++pos_;
        }
        else
        {
            word(&target);
        }
        if (at(val) == '\0')
        {
            if (required)
            {
                fail("insufficient arguments");
            }
            return val;
        }
        std::string_view text = viewAt(val);
        bool ok =
            rule == NameRule::None || (rule == NameRule::Name ? ble_uciValidName(text) : ble_uciValidPackage(text));
        if (!ok)
        {
            fail("invalid character in name field");
        }
        return val;
    }

    void expectEnd()
    {
        skipBlanks();
        size_t extra = nextArg(false, NameRule::None);
        if (at(extra) != '\0')
        {
            fail("too many arguments");
        }
    }

    // Steps over the command word that parseLine cut out.
    void skipCommand(size_t wordEnd, const char *reason)
    {
        size_t add = wordEnd - pos_ + 1;
        if (pos_ + add > filled_)
        {
            fail(reason);
        }
        pos_ += add;
    }

    void parsePackage(size_t wordEnd)
    {
        skipCommand(wordEnd, "package without name");
        nextArg(true, NameRule::Package);
        expectEnd();
        // Loaded by name: the file's own package statement does not rename it.
    }

    void parseConfig(size_t wordEnd)
    {
        skipCommand(wordEnd, "config without name");
        size_t typeAt = nextArg(true, NameRule::None);
        if (!ble_uciValidType(viewAt(typeAt)))
        {
            fail("invalid character in type field");
        }
        size_t nameAt = nextArg(false, NameRule::Name);
        expectEnd();
        std::string type = textAt(typeAt);
        std::string name = textAt(nameAt);
        if (name.empty())
        {
            ++sectionCount_;
            UciSection sec;
            sec.type = type;
            sec.anonymous = true;
            char generated[32];
            snprintf(generated, sizeof generated, "cfg%02x%04x", sectionCount_, djbHash(~0U, type) % (1U << 16));
            sec.name = generated;
            addSection(std::move(sec));
            return;
        }
        // libuci looks the name up among every section, an anonymous one's generated name
        // included: a named section that reuses it adds to that anonymous section.
        auto known = byName_.find(name);
        if (known != byName_.end())
        {
            if (pkg_->sections[known->second].type != type)
            {
                fail("section of different type overwrites prior section with same name");
            }
            section_ = static_cast<long>(known->second);
            return;
        }
        ++sectionCount_;
        UciSection sec;
        sec.name = name;
        sec.type = type;
        addSection(std::move(sec));
    }

    void addSection(UciSection sec)
    {
        // Sections of one file mostly carry the same options: room for as many as the largest
        // so far saves growing each vector option by option.
        if (section_ >= 0)
        {
            optionHint_ = std::max(optionHint_, pkg_->sections[static_cast<size_t>(section_)].options.size());
        }
        sec.options.reserve(optionHint_);
        // The first section of a name is the one a later lookup finds.
        byName_.emplace(sec.name, pkg_->sections.size());
        pkg_->sections.push_back(std::move(sec));
        section_ = static_cast<long>(pkg_->sections.size()) - 1;
    }

    void parseOption(size_t wordEnd, bool list)
    {
        if (section_ < 0)
        {
            fail("option/list command found before the first section");
        }
        skipCommand(wordEnd, "option without name");
        size_t nameAt = nextArg(true, NameRule::Name);
        size_t valueAt = nextArg(false, NameRule::None);
        expectEnd();
        std::string_view name = viewAt(nameAt);
        std::string value = textAt(valueAt);
        UciSection &sec = pkg_->sections[static_cast<size_t>(section_)];
        UciOption *opt = nullptr;
        for (UciOption &o : sec.options)
        {
            if (o.name == name)
            {
                opt = &o;
                break;
            }
        }
        if (list)
        {
            if (opt == nullptr)
            {
                UciOption fresh;
                fresh.name = std::string(name);
                fresh.isList = true;
                sec.options.push_back(std::move(fresh));
                opt = &sec.options.back();
            }
            else if (!opt->isList)
            {
                // An option followed by a list of the same name: the old value opens the list.
                opt->isList = true;
                opt->items.push_back(std::move(opt->value));
                opt->value.clear();
            }
            opt->items.push_back(std::move(value));
            return;
        }
        if (value.empty())
        {
            return; // an empty value neither sets nor removes anything
        }
        if (opt == nullptr)
        {
            UciOption fresh;
            fresh.name = std::string(name);
            fresh.value = std::move(value);
            sec.options.push_back(std::move(fresh));
            return;
        }
        opt->isList = false;
        opt->items.clear();
        opt->value = std::move(value);
    }

    void parseLine()
    {
        skipBlanks();
        for (;;)
        {
            // The command word ends at a blank or a tab only: a line feed stays part of it.
            size_t begin = pos_;
            while (at(begin) == ' ' || at(begin) == '\t')
            {
                ++begin;
            }
            if (at(begin) == '\0')
            {
                return;
            }
            size_t end = begin;
            while (at(end) != '\0' && at(end) != ' ' && at(end) != '\t')
            {
                ++end;
            }
            // Compared before anything below changes the buffer.
            std::string_view command(buf_.data() + begin, end - begin);
            if (at(end) != '\0')
            {
                put(end, '\0');
            }
            if (command[0] == '#')
            {
                return;
            }
            if (command == "p" || command == "package")
            {
                parsePackage(end);
            }
            else if (command == "c" || command == "config")
            {
                parseConfig(end);
            }
            else if (command == "o" || command == "option")
            {
                parseOption(end, false);
            }
            else if (command == "l" || command == "list")
            {
                parseOption(end, true);
            }
            else
            {
                fail("invalid command");
            }
        }
    }

    std::string_view data_; // the whole file
    size_t cur_ = 0;        // what the next fgets reads from
    UciPackage *pkg_;
    std::string buf_;
    size_t pos_ = 0;
    size_t filled_ = 0;
    int line_ = 0;
    size_t errorByte_ = 0;
    bool atEof_ = false;
    size_t bufSize_ = 32; // libuci's line buffer, as it grows
    unsigned int sectionCount_ = 0;
    long section_ = -1;
    size_t optionHint_ = 0;
    std::unordered_map<std::string, size_t> byName_; // first section of each name: index in pkg_->sections
};
} // namespace

UciStatus ble_uciHostParse(FILE *file, std::string_view package, UciPackage *out, std::string *detail)
{
    if (file == nullptr || out == nullptr || !ble_uciValidPackage(package))
    {
        return UciStatus::Invalid;
    }
    // The whole file first: the parser then takes each line with one search instead of a call
    // per character. A read error ends the text where it happened, as it would for fgets.
    std::string data;
    struct stat st;
    if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    {
        data.reserve(static_cast<size_t>(st.st_size));
    }
    char chunk[16384];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
    {
        data.append(chunk, got);
    }
    UciPackage pkg;
    pkg.name = std::string(package);
    HostParser parser(data, &pkg);
    UciStatus status = parser.run(detail);
    if (status == UciStatus::Ok)
    {
        if (ferror(file))
        {
            return UciStatus::IoError;
        }
        *out = std::move(pkg);
    }
    return status;
}

UciStatus ble_uciHostLoad(const std::string &configDir, std::string_view package, UciPackage *out, std::string *detail)
{
    if (out == nullptr || !ble_uciValidPackage(package))
    {
        return UciStatus::Invalid;
    }
    std::string path = configDir + "/" + std::string(package);
    // libuci takes only a regular file as a package (anything else, or a failed stat, is "not
    // found") and only then opens it. A FIFO would block an ordinary open or read forever, so the
    // open never blocks and the check is made again on what was actually opened.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    {
        return UciStatus::NotFound;
    }
    Fd fd(ble_openCloexec(path.c_str(), O_RDONLY | O_NONBLOCK));
    if (!fd.valid())
    {
        return UciStatus::IoError;
    }
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    {
        return UciStatus::NotFound;
    }
    FilePtr file(fdopen(fd.get(), "r"));
    if (!file)
    {
        return UciStatus::IoError;
    }
    fd.release(); // the stream owns it now
    return ble_uciHostParse(file.get(), package, out, detail);
}

UciStatus ble_uciHostLookupOption(const std::string &configDir, std::string_view path, std::string *value)
{
    UciPath parsed;
    UciStatus status = ble_uciParsePath(path, &parsed);
    if (status != UciStatus::Ok)
    {
        return status;
    }
    UciPackage pkg;
    status = ble_uciHostLoad(configDir, parsed.package, &pkg);
    if (status != UciStatus::Ok)
    {
        return status;
    }
    return ble_uciResolveOption(pkg, parsed, value);
}
