#include "util/request.h"

#include <algorithm>
#include <chrono>

namespace kova {

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.name, name)) return f.value;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (EqualFold(f.name, name)) out.emplace_back(f.value);
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The same as Del and Add, but the first field of the name is reused, so
  // that its strings keep their memory: the value (which may be a view into
  // that very field) is copied in place before anything moves, then the
  // field goes to the end.
  const auto named = [&](const Field& f) { return EqualFold(f.name, name); };
  auto first = std::find_if(fields_.begin(), fields_.end(), named);
  if (first == fields_.end()) {
    Add(name, value);
    return;
  }
  first->value.assign(value.data(), value.size());
  first->name.assign(name.data(), name.size());
  fields_.erase(std::remove_if(first + 1, fields_.end(), named), fields_.end());
  std::rotate(first, first + 1, fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

std::string Request::URLString() const {
  std::string out = Path;
  if (!RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  return out;
}

int64_t NewXID() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000;
}

}  // namespace kova
