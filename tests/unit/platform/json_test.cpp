#include "platform/iot_record.h"
#include "platform/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Json, ParseStaysWithinTheBufferWidth)
{
    char buf[8];
    memcpy(buf, "[1,2,3]X", 8); // no NUL inside the width
    JsonPtr arr = ble_jsonParse(buf, 7);
    ASSERT_TRUE(ble_jsonIsArray(arr.get()));
    EXPECT_EQ(ble_jsonLength(arr.get()), 3u);
    EXPECT_EQ(ble_jsonParse("null", 5), nullptr);
    EXPECT_EQ(ble_jsonParse("", 1), nullptr);
    EXPECT_EQ(ble_jsonParse("not json", 9), nullptr);
    JsonPtr num = ble_jsonParse("12", 2);
    ASSERT_NE(num, nullptr);
    EXPECT_EQ(json_object_get_int(num.get()), 12);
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
    EXPECT_EQ(fieldText(field), "abcd");
    char shortField[4] = {'g', 'e', 't', '\0'};
    EXPECT_EQ(fieldText(shortField), "get");
}
