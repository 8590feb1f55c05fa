// The one test of a malformed header: the handler named by the row's type
// refuses the bytes at its start, with the row's stream error (none given:
// any failure). Each suite instantiates it over its rows, built with the
// header builders that suite keeps:
//   INSTANTIATE_TEST_SUITE_P(Avr, BadHeaders, testing::Values(BadHeader{...}), bad_header_name);
#pragma once

#include "handler_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace wyntest
{

class BadHeaders : public testing::TestWithParam<BadHeader>
{
};

TEST_P(BadHeaders, Refused)
{
  BadHeader const &c = GetParam();
  wyn_format_handler_t const *h = wyn_find_format(c.type, wyn_true);
  ASSERT_NE(h, nullptr) << c.type;
  TempDir dir;
  HeaderRead const r = read_bytes_with(h, dir, c.bytes);
  EXPECT_EQ(r.rc, -1);
  if (c.error) {
    EXPECT_EQ(r.error, c.error);
  }
  if (c.code) {
    EXPECT_EQ(r.error_code, c.code);
  }
}

inline std::string bad_header_name(testing::TestParamInfo<BadHeader> const &info)
{
  return std::string(info.param.type) + "_" + info.param.name;
}

} // namespace wyntest
