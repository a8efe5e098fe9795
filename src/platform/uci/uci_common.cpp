// What both backends share: the loaded-package model, lookup paths and error texts.
#include "platform/uci/uci_host.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

const UciOption *UciSection::findOption(std::string_view optionName) const
{
    for (const UciOption &opt : options)
    {
        if (opt.name == optionName)
        {
            return &opt;
        }
    }
    return nullptr;
}

const std::string *UciSection::getValue(std::string_view optionName) const
{
    const UciOption *opt = findOption(optionName);
    return (opt != nullptr && !opt->isList) ? &opt->value : nullptr;
}

const UciSection *UciPackage::findSection(std::string_view sectionName) const
{
    for (const UciSection &sec : sections)
    {
        if (sec.name == sectionName)
        {
            return &sec;
        }
    }
    return nullptr;
}

const UciSection *UciPackage::findTypedSection(std::string_view type, int index) const
{
    auto matches = [&](const UciSection &sec) { return type.empty() || sec.type == type; };
    if (index < 0)
    {
        int count = 0;
        for (const UciSection &sec : sections)
        {
            count += matches(sec) ? 1 : 0;
        }
        index += count;
        if (index < 0)
        {
            return nullptr;
        }
    }
    int seen = 0;
    for (const UciSection &sec : sections)
    {
        if (!matches(sec))
        {
            continue;
        }
        if (seen == index)
        {
            return &sec;
        }
        ++seen;
    }
    return nullptr;
}

namespace
{
bool isNameChar(unsigned char c)
{
    return std::isalnum(c) != 0 || c == '_';
}
} // namespace

bool ble_uciValidName(std::string_view text)
{
    if (text.empty())
    {
        return false;
    }
    for (unsigned char c : text)
    {
        if (!isNameChar(c))
        {
            return false;
        }
    }
    return true;
}

bool ble_uciValidType(std::string_view text)
{
    if (text.empty())
    {
        return false;
    }
    for (unsigned char c : text)
    {
        if (!isNameChar(c) && (c < 33 || c > 126))
        {
            return false;
        }
    }
    return true;
}

bool ble_uciValidPackage(std::string_view text)
{
    if (text.empty())
    {
        return false;
    }
    for (unsigned char c : text)
    {
        if (!isNameChar(c) && c != '-')
        {
            return false;
        }
    }
    return true;
}

UciStatus ble_uciParsePath(std::string_view path, UciPath *out)
{
    *out = UciPath();
    // libuci reads "a.b.c=value" as an assignment; a lookup ignores the value part.
    size_t eq = path.find('=');
    if (eq != std::string_view::npos)
    {
        path = path.substr(0, eq);
    }
    std::string_view parts[3];
    size_t count = 0;
    size_t start = 0;
    for (;;)
    {
        size_t dot = path.find('.', start);
        if (count == 3)
        {
            return UciStatus::Invalid; // a fourth part
        }
        parts[count++] = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos)
        {
            break;
        }
        start = dot + 1;
    }
    if (count < 3 || !ble_uciValidPackage(parts[0]) || !ble_uciValidName(parts[2]))
    {
        return UciStatus::Invalid;
    }
    out->package = std::string(parts[0]);
    out->section = std::string(parts[1]);
    out->option = std::string(parts[2]);
    if (ble_uciValidName(parts[1]))
    {
        return UciStatus::Ok;
    }
    // "@type[index]": the index part must be the whole tail, the index a plain decimal.
    std::string_view sec = parts[1];
    if (sec.empty() || sec[0] != '@')
    {
        return UciStatus::Invalid;
    }
    size_t open = sec.find('[');
    if (open == std::string_view::npos)
    {
        return UciStatus::Invalid;
    }
    size_t close = sec.find(']', open + 1);
    if (close == std::string_view::npos || close + 1 != sec.size())
    {
        return UciStatus::Invalid;
    }
    std::string_view type = sec.substr(1, open - 1);
    std::string digits(sec.substr(open + 1, close - open - 1));
    char *end = nullptr;
    errno = 0;
    long idx = strtol(digits.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || idx < -1000000 || idx > 1000000)
    {
        return UciStatus::Invalid;
    }
    if (!type.empty() && !ble_uciValidType(type))
    {
        return UciStatus::Invalid;
    }
    out->extended = true;
    out->type = std::string(type);
    out->index = static_cast<int>(idx);
    return UciStatus::Ok;
}

UciStatus ble_uciResolveOption(const UciPackage &pkg, const UciPath &path, std::string *value)
{
    const UciSection *sec = path.extended ? pkg.findTypedSection(path.type, path.index) : pkg.findSection(path.section);
    if (sec == nullptr)
    {
        return UciStatus::NotFound;
    }
    const std::string *text = sec->getValue(path.option);
    if (text == nullptr)
    {
        return UciStatus::NotFound;
    }
    if (value != nullptr)
    {
        *value = *text;
    }
    return UciStatus::Ok;
}

const char *ble_uciStatusText(UciStatus status)
{
    switch (status)
    {
    case UciStatus::Ok:
        return "Success";
    case UciStatus::NoContext:
        return "Out of memory";
    case UciStatus::NotFound:
        return "Entry not found";
    case UciStatus::Invalid:
        return "Invalid argument";
    case UciStatus::ParseError:
        return "Parse error";
    case UciStatus::IoError:
        return "I/O error";
    }
    return "Unknown error";
}

void ble_uciPerror(const char *prefix, UciStatus status)
{
    fprintf(stderr, "%s%s%s\n", prefix != nullptr ? prefix : "", prefix != nullptr ? ": " : "",
            ble_uciStatusText(status));
}
