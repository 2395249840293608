#pragma once

#include <string_view>

#include "fleet/fleet_file.h"
#include "util/error.h"

namespace ossimar {

/// Keeps the tenants of `fleet` that `list` names and drops the others,
/// in the file's order. `list` is comma-separated; each entry is a tenant
/// ID (matched by the UUID it stands for, whatever its form) or a cname
/// (matched as DNS holds it: A-labels, no final dot, any letter case).
/// Fails, naming the entry, when an entry names no tenant; the fleet is
/// left as it was then.
Status KeepOnly(Fleet& fleet, std::string_view list);

}  // namespace ossimar
