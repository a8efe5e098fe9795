#include "platform/iot/iot_record.h"
#include "platform/json.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

TEST(Json, ParseStaysWithinTheBufferWidth)
{
    char buf[9];
    memcpy(buf, "[1,2,3]X]", 9); // no NUL inside the width
    JsonPtr arr = ble_jsonParse(buf, 8);
    ASSERT_TRUE(ble_jsonIsArray(arr.get()));
    EXPECT_EQ(ble_jsonLength(arr.get()), 3u);
    EXPECT_EQ(ble_jsonParse("null", 5), nullptr);
    EXPECT_EQ(ble_jsonParse("", 1), nullptr);
    EXPECT_EQ(ble_jsonParse("not json", 9), nullptr);
    JsonPtr num = ble_jsonParse("12", 3);
    ASSERT_NE(num, nullptr);
    EXPECT_EQ(json_object_get_int(num.get()), 12);
    // The last byte of the width is where the NUL belongs, never text: "123" in a width of 3
    // reads as "12".
    char full[3] = {'1', '2', '3'};
    JsonPtr cut = ble_jsonParse(full, sizeof(full));
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(json_object_get_int(cut.get()), 12);
}

// Numbers from outside as the handlers read them: never beyond the int range, fractions cut
// toward zero, whatever the json-c version does with a double.
TEST(Json, IntsStopAtTheIntLimits)
{
    const struct
    {
        const char *text;
        int value;
    } cases[] = {
        {"0", 0},
        {"-0", 0},
        {"-0.0", 0},
        {"0.99", 0},
        {"-0.99", 0},
        {"50.9", 50},
        {"-1.5", -1},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"4294967296", INT_MAX},
        {"9007199254740992", INT_MAX},
        {"18446744073709551616", INT_MAX},
        {"2147483647.5", INT_MAX},
        {"-2147483648.5", INT_MIN},
        {"1e308", INT_MAX},
        {"-1e308", INT_MIN},
        {"1e400", INT_MAX},
        {"Infinity", INT_MAX},
        {"-Infinity", INT_MIN},
        {"NaN", INT_MIN},
        {"true", 1},
        {"\"12x\"", 12},
        {"[7]", 0},
    };
    for (const auto &c : cases)
    {
        const std::string text = std::string(R"({"v":)") + c.text + "}";
        JsonPtr obj = ble_jsonParse(text.c_str(), text.size() + 1);
        ASSERT_NE(obj, nullptr) << c.text;
        int value = 12345;
        ASSERT_TRUE(ble_jsonGetInt(obj.get(), "v", &value)) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(Json, WriteCutsTo143199AndZeroFillsBehind)
{
    std::vector<char> out(kIotPayloadSize, 'z');
    std::string big(kIotPayloadSize + 10, 'a');
    JsonPtr str(json_object_new_string(big.c_str()));
    size_t n = ble_jsonWrite(str.get(), out.data(), out.size());
    EXPECT_EQ(n, kIotPayloadMaxChars);
    EXPECT_EQ(out[kIotPayloadMaxChars], '\0');

    JsonPtr small = ble_jsonParse(std::string_view("[]"));
    n = ble_jsonWrite(small.get(), out.data(), out.size());
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(std::string(out.data()), "[]");
    for (size_t i = 2; i < out.size(); ++i)
    {
        ASSERT_EQ(out[i], '\0') << i;
    }
}

TEST(Json, WholeTextWriteStoresOnlyWhatFits)
{
    std::vector<char> small(8, '\0');
    ASSERT_TRUE(ble_textWriteWhole("[1]", small.data(), small.size()));
    EXPECT_FALSE(ble_textWriteWhole("[1,2,3,4]", small.data(), small.size())); // 9 > 7
    EXPECT_EQ(std::string(small.data()), "[1]");
    EXPECT_TRUE(ble_textWriteWhole("[1,2,3]", small.data(), small.size())); // exactly 7
    EXPECT_EQ(std::string(small.data()), "[1,2,3]");
    EXPECT_EQ(small[7], '\0');
    EXPECT_FALSE(ble_textWriteWhole("[]", nullptr, 8));
    EXPECT_FALSE(ble_textWriteWhole("", small.data(), 0));
}

// Over a buffer that ble_textWrite left (zero behind its text), a rewrite leaves the bytes a
// full write would: longer, shorter, equal, empty and cut texts, and a buffer without a NUL.
TEST(Json, RewriteLeavesTheBytesOfAFullWrite)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[1,2,3]", "[1]"}, {"[1]", "[1,2,3]"}, {"[1,2]", "[3,4]"}, {"[1,2]", ""},
        {"", "[1]"},        {"[1]", "0123456789abcdef"}, {"0123456789abcdef", "[]"},
    };
    for (const auto &[before, after] : cases)
    {
        SCOPED_TRACE(before + " -> " + after);
        std::vector<char> full(12, 'x');
        std::vector<char> re(12, 'x');
        ble_textWrite(before, full.data(), full.size());
        ble_textWrite(before, re.data(), re.size());
        EXPECT_EQ(ble_textWrite(after, full.data(), full.size()), ble_textRewrite(after, re.data(), re.size()));
        EXPECT_EQ(re, full);
    }
    std::vector<char> noNul(12, 'x');
    ble_textRewrite("[1]", noNul.data(), noNul.size());
    EXPECT_EQ(std::string(noNul.data(), noNul.size()), std::string("[1]") + std::string(9, '\0'));
}

TEST(Json, EmptyTextTestLooksAtSecondAndThirdByte)
{
    char zero[4] = {};
    char empty[4] = "[]";
    char one[4] = "1";
    EXPECT_TRUE(ble_textIsEmpty(zero));
    EXPECT_FALSE(ble_textIsEmpty(empty));
    EXPECT_TRUE(ble_textIsEmpty(one));
}

TEST(Json, FieldTextIsBoundedWithoutNul)
{
    char field[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(fieldText(field), "abc");
    char shortField[4] = {'g', 'e', 't', '\0'};
    EXPECT_EQ(fieldText(shortField), "get");
}

TEST(Json, WriteWholeRefusesATextThatDoesNotFitAndKeepsThePreviousContent)
{
    std::vector<char> out(kIotPayloadSize, '\0');
    memcpy(out.data(), "[1]", 3);
    // Exactly 143199 characters fit; one more would have to be cut.
    for (size_t chars : {kIotPayloadMaxChars, kIotPayloadMaxChars + 1})
    {
        JsonPtr str(json_object_new_string(std::string(chars - 2, 'a').c_str()));
        bool fits = chars <= kIotPayloadMaxChars;
        EXPECT_EQ(ble_jsonWriteWhole(str.get(), out.data(), out.size()), fits) << chars;
        EXPECT_EQ(strnlen(out.data(), out.size()), fits ? chars : chars - 1) << chars;
    }
    memcpy(out.data(), "[1]", 4);
    JsonPtr tooBig(json_object_new_string(std::string(kIotPayloadSize, 'b').c_str()));
    EXPECT_FALSE(ble_jsonWriteWhole(tooBig.get(), out.data(), out.size()));
    EXPECT_STREQ(out.data(), "[1]");
    EXPECT_FALSE(ble_jsonWriteWhole(nullptr, out.data(), out.size()));
    EXPECT_STREQ(out.data(), "[1]");
}

TEST(IotRecord, AddressFromDeviceId)
{
    struct Case
    {
        const char *id;
        bool found;
        uint16_t address;
    } cases[] = {
        {"ble_32770", true, 32770},
        {"ble_65535", true, 65535},
        {"ble_65537", true, 1},          // low 16 bits
        {"ble_99999999999", true, 0xE7FF}, // 15 significant characters: ble_99999999999 mod 65536
        {"ble_123456789012345", true, 0x1C35}, // cut to ble_12345678901
        {"xx_ble_7", true, 7},
        {"ble_12ab", true, 12},
        {"ble_", true, 0},
        {"ble_-1", true, 65535},
        {"light_5", false, 0},
        {"0123456789ablble_5", false, 0}, // "ble_" only after the 15th character
    };
    for (const auto &c : cases)
    {
        uint16_t address = 0;
        EXPECT_EQ(ble_addressFromId(c.id, &address), c.found) << c.id;
        if (c.found)
        {
            EXPECT_EQ(address, c.address) << c.id;
        }
    }
}

TEST(Json, PayloadWithoutNulIsRead143199CharactersWide)
{
    auto body = std::make_unique<IotMsgBody>();
    memset(body->payload, 'a', sizeof(body->payload));
    EXPECT_EQ(fieldText(body->payload).size(), kIotPayloadMaxChars);
    // A string that closes only in the last byte is not JSON once that byte is left out.
    body->payload[0] = '"';
    body->payload[kIotPayloadSize - 1] = '"';
    EXPECT_EQ(ble_jsonParse(body->payload, sizeof(body->payload)), nullptr);
    body->payload[kIotPayloadSize - 2] = '"';
    EXPECT_NE(ble_jsonParse(body->payload, sizeof(body->payload)), nullptr);
}

namespace
{
// What json-c actually builds for a text: containers, and values of any kind.
void countBuilt(json_object *value, size_t *containers, size_t *values)
{
    ++*values;
    if (ble_jsonIsArray(value))
    {
        ++*containers;
        for (size_t i = 0; i < ble_jsonLength(value); ++i)
        {
            countBuilt(ble_jsonAt(value, i), containers, values);
        }
    }
    else if (ble_jsonIsObject(value))
    {
        ++*containers;
        json_object_object_foreach(value, key, member)
        {
            (void)key;
            countBuilt(member, containers, values);
        }
    }
}
} // namespace

// The bound decides what the daemon refuses to parse: counting low anywhere would let a payload
// past that builds more than the budget allows. Each text hides structure from a naive reading
// in a way json-c accepts.
TEST(Json, ShapeBoundNeverCountsBelowWhatIsBuilt)
{
    const char *texts[] = {
        R"([{"fixed":{"id":"ble_1","category":"light"},"detail":{"on":1,"bri":[1,2,{}]}},null])",
        R"(/* " */ [{},{},[[]],{"a":{}}] // trailing)",
        R"(['it"s', {'k': [{}, {}]}, "\"{[", "]"])",
        "[1,2,3,]",
        R"({"a" : 1 , "b" : [ true , false ] })",
        "  7  ",
    };
    for (const char *text : texts)
    {
        JsonPtr built = ble_jsonParse(std::string_view(text));
        ASSERT_NE(built, nullptr) << text;
        size_t containers = 0;
        size_t values = 0;
        countBuilt(built.get(), &containers, &values);
        JsonShapeBound bound = ble_jsonShapeBound(text);
        EXPECT_GE(bound.containers, containers) << text;
        EXPECT_GE(bound.values, values) << text;
    }
    // Plain compact text is counted exactly.
    JsonShapeBound plain = ble_jsonShapeBound(R"([{"a":[1,2]},{}])");
    EXPECT_EQ(plain.containers, 4u);
    EXPECT_EQ(plain.values, 6u);
    EXPECT_EQ(ble_jsonShapeBound("").values, 0u);
}

// The element reader: each row is one element text and one table entry, and whether the entry
// is found. Nested entries read a member of an object member; a kind that does not match is
// as good as missing.
TEST(Json, ReaderFindsEachKeyOnlyWithItsKind)
{
    struct Case
    {
        const char *element;
        JsonField field;
        bool found;
    };
    const Case cases[] = {
        {R"({"fixed":{"id":"ble_7"}})", {"fixed", "id", JsonKind::Any}, true},
        {R"({"fixed":{"id":"ble_7"}})", {"fixed", "id", JsonKind::Text}, true},
        {R"({"fixed":{"id":7}})", {"fixed", "id", JsonKind::Any}, true},
        {R"({"fixed":{"id":7}})", {"fixed", "id", JsonKind::Text}, false},
        {R"({"fixed":{"id":7}})", {"fixed", "id", JsonKind::Int}, true},
        {R"({"fixed":{"id":7.5}})", {"fixed", "id", JsonKind::Int}, false},
        {R"({"fixed":{"id":null}})", {"fixed", "id", JsonKind::Any}, false},
        {R"({"fixed":{"name":"x"}})", {"fixed", "id", JsonKind::Any}, false},
        {R"({"id":"ble_7"})", {"fixed", "id", JsonKind::Any}, false},
        {R"({"fixed":["id"]})", {"fixed", "id", JsonKind::Any}, false},
        {R"({"fixed":"id"})", {"fixed", "id", JsonKind::Any}, false},
        {R"([{"fixed":{"id":"ble_7"}}])", {"fixed", "id", JsonKind::Any}, false},
        {R"({"id":"ble_7"})", {nullptr, "id", JsonKind::Text}, true},
        {R"({"detail":{}})", {nullptr, "detail", JsonKind::Object}, true},
        {R"({"detail":[]})", {nullptr, "detail", JsonKind::Object}, false},
        {R"({"detail":[]})", {nullptr, "detail", JsonKind::Array}, true},
        {R"({"detail":{}})", {nullptr, "detail", JsonKind::Array}, false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.element) + " " + (c.field.object ? c.field.object : "-") + "." + c.field.key);
        JsonPtr element = ble_jsonParse(c.element);
        ASSERT_NE(element, nullptr);
        json_object *value = reinterpret_cast<json_object *>(1);
        EXPECT_EQ(ble_jsonRead(element.get(), &c.field, 1, &value), c.found);
        if (c.found)
        {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(value, ble_jsonMember(c.field.object ? ble_jsonMember(element.get(), c.field.object) : element.get(),
                                            c.field.key));
        }
        else
        {
            EXPECT_EQ(value, nullptr);
        }
    }
}

// A table reads every entry even past a missing one, so a step can tell which key it lacks,
// entries of different objects may alternate, and a missing element gives nothing at all.
TEST(Json, ReaderFillsEveryEntryOfTheTable)
{
    static constexpr JsonField kNeeds[] = {
        {"fixed", "id", JsonKind::Any},
        {nullptr, "detail", JsonKind::Object},
        {"fixed", "category", JsonKind::Text},
        {"detail", "on", JsonKind::Int},
    };
    JsonPtr element = ble_jsonParse(R"({"fixed":{"id":"ble_3"},"detail":{"on":1}})");
    json_object *values[4] = {};
    EXPECT_FALSE(ble_jsonRead(element.get(), kNeeds, values));
    EXPECT_EQ(ble_jsonText(values[0]), "ble_3");
    EXPECT_EQ(values[1], ble_jsonMember(element.get(), "detail"));
    EXPECT_EQ(values[2], nullptr);
    EXPECT_EQ(ble_jsonToInt(values[3]), 1);

    JsonPtr whole = ble_jsonParse(R"({"fixed":{"id":"ble_3","category":"light"},"detail":{"on":0}})");
    EXPECT_TRUE(ble_jsonRead(whole.get(), kNeeds, values));
    EXPECT_EQ(ble_jsonText(values[2]), "light");
    EXPECT_EQ(ble_jsonText(ble_jsonRead(whole.get(), kJsonFixedCategory)), "light");

    EXPECT_FALSE(ble_jsonRead(nullptr, kNeeds, values));
    for (json_object *value : values)
    {
        EXPECT_EQ(value, nullptr);
    }
    EXPECT_EQ(ble_jsonFixedId(nullptr), nullptr);
    EXPECT_EQ(ble_jsonText(ble_jsonFixedId(whole.get())), "ble_3");
}

// A tree handed over for later is freed by the release, or by the next handover, not before.
TEST(Json, AHeldTreeIsFreedOnlyWhenReleased)
{
    static int freed = 0;
    freed = 0;
    auto counted = []
    {
        JsonPtr value = ble_jsonNewObject();
        json_object_set_userdata(value.get(), nullptr, [](json_object *, void *) { ++freed; });
        return value;
    };
    ble_jsonReleaseLater(counted());
    EXPECT_EQ(freed, 0);
    ble_jsonReleaseLater(counted());
    EXPECT_EQ(freed, 1);
    ble_jsonReleaseHeld();
    EXPECT_EQ(freed, 2);
    ble_jsonReleaseHeld();
    EXPECT_EQ(freed, 2);
}
