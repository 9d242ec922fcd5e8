#include "util/request.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kova {
namespace {

using FieldList = std::vector<std::pair<std::string, std::string>>;

Headers headersOf(const FieldList& fields) {
  Headers h;
  for (const auto& [k, v] : fields) h.Add(k, v);
  return h;
}

FieldList fieldsOf(const Headers& h) {
  FieldList out;
  for (const auto& f : h.fields()) out.emplace_back(f.name, f.value);
  return out;
}

// Set is Del then Add: every field of the name goes, one comes last with
// the name as given. Set reuses a field's memory, so it is checked against
// those two steps, including values that are views into the fields changed.
TEST(Headers, SetIsDelThenAdd) {
  const std::string longValue(100, 'v');  // past the short-string buffer
  const FieldList shapes[] = {
      {},
      {{"Accept", "*/*"}},
      {{"X-A", "1"}},
      {{"x-a", "short"}, {"Accept", "*/*"}},
      {{"Accept", "*/*"}, {"X-A", longValue}, {"Host", "h"}},
      {{"X-A", "1"}, {"Accept", "*/*"}, {"x-A", "2"}, {"X-B", "3"}, {"X-A", longValue}},
      {{"X-B", "3"}, {"X-A", "1"}},
  };
  for (const auto& shape : shapes) {
    // The value comes from outside, from each field of the list, and from
    // the field's own name.
    std::vector<std::string> sources = {"new", longValue, ""};
    for (const auto& [k, v] : shape) sources.push_back(v);
    for (size_t i = 0; i < sources.size(); ++i) {
      Headers want = headersOf(shape);
      const std::string value = sources[i];
      want.Del("X-A");
      want.Add("X-A", value);

      Headers got = headersOf(shape);
      std::string_view view = value;
      if (i >= 3) view = got.fields()[i - 3].value;  // aliases a field of got itself
      got.Set("X-A", view);
      EXPECT_EQ(fieldsOf(got), fieldsOf(want)) << "shape of " << shape.size() << " fields, value " << i;
    }
  }
}

}  // namespace
}  // namespace kova
