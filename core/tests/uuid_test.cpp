#include "ostrel/core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using ostrel::Uuid;

TEST(Uuid, RandomV4HasVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string s = Uuid::random_v4().to_string();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ParsesTheUsualForms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const std::string& form : {canonical, std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                                  std::string("67e5504410b1426f9247bb680e5fe0c8"),
                                  "{" + canonical + "}", "urn:uuid:" + canonical}) {
    const auto id = Uuid::parse(form);
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(id->to_string(), canonical);
  }
}

TEST(Uuid, RefusesMalformedText) {
  for (const std::string_view bad :
       {"", "not-a-uuid", "67e55044-10b1-426f-9247-bb680e5fe0c",
        "67e55044x10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0cg",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8 "}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

}  // namespace
