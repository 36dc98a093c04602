// UTF-8 moved to the ground floor (util/utf8.hpp); this name stays for an includer that still uses it.
#pragma once

#include "proxy_core/util/utf8.hpp"
