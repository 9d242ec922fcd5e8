// LDAP filter injection: a value that, placed inside an item of a search
// filter such as (uid=VALUE), closes the item and adds filter components of
// its own.
#pragma once

#include <optional>
#include <string_view>

#include "screen/analyser.h"

namespace kova {

// A ")" that closes an item followed by "(" and a filter component: "&",
// "|" or "!" with a nested filter, the absolute filters "(&)" and "(|)", or an
// attribute with a filter type ("=", "~=", ">=", "<=", ":dn:=")
// ("filter breakout"); a ")" followed by a NUL that cuts the filter short
// ("filter truncation"); a value that starts as a composed filter such as
// "(|(uid=*)(cn=*))" ("filter"). Finding analyser "LDAP".
std::optional<Finding> analyseLDAP(std::string_view value);

}  // namespace kova
