// Reading the members of configuration, provider and model records. A hand
// edit may have given any member any type, so each reader here takes a
// member that is missing, null or of another type as absent, and the
// record itself may be any JSON value.
#pragma once

#include "config/config_types.h"

#include <string>

namespace kelvane {

// The member `name`, or nullptr when the record is no object or the member
// is missing or null.
const Json* member(const Json& record, const char* name);

// A text member, else `fallback`.
std::string text_member(const Json& record, const char* name, const std::string& fallback = "");

// An array member, else an empty array.
const Json& array_member(const Json& record, const char* name);

// A member as it stands, else null.
Json member_or_null(const Json& record, const char* name);

// The key in the provider's key slot: cfg["keys"][provider's
// "api_key_from"]; "" when the provider names no slot or the slot holds no
// text.
std::string provider_key(const Config& cfg, const Config& provider);

}  // namespace kelvane
