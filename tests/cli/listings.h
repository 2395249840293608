/*
 * Holds the expected usage texts of three sub-commands as string constants, for tests to compare
 * with real output. Adjacent literals join into one text each, so a changed space, tab or newline
 * makes a comparison fail. The default URL comes from the macro OSSIMAR_DEFAULT_HOST_URL, which
 * must already be defined as a string literal where this header is included.
 */
#pragma once

// The option listings of the three sub-commands, byte for byte.

namespace ossimar::testing {

// clang-format off

inline constexpr char kSetListing[] =
    "Usage of set:\n"
    "  -cert string\n"
    "    \tcertificate file to upload\n"
    "  -cname string\n"
    "    \thostname to be used as cname\n"
    "  -hostURL string\n"
    "    \turl to upload certificate data to (default \"" OSSIMAR_DEFAULT_HOST_URL "\")\n"
    "  -insecure\n"
    "    \tallow insecure server connections when using SSL\n"
    "  -key string\n"
    "    \tkey file to upload\n"
    "  -tenantID string\n"
    "    \ttenant id used for upload\n"
    "  -u string\n"
    "    \tusername for login\n"
    "  -useLetsencrypt\n"
    "    \tuse letsencrypt to create a certificate\n"
    "  -verifySuccess\n"
    "    \twait for the operation to be successful and return the new DNS address (default true)\n";

// The flags stand in alphabetical order, as in the other two listings. A flag that takes a value
// shows its type after the name, a boolean such as -insecure shows none.
inline constexpr char kDeleteListing[] =
    "Usage of delete:\n"
    "  -hostURL string\n"
    "    \turl to delete certificate from (default \"" OSSIMAR_DEFAULT_HOST_URL "\")\n"
    "  -insecure\n"
    "    \tallow insecure server connections when using SSL\n"
    "  -skipRouterRequest\n"
    "    \tdo not get data center address from router\n"
    "  -tenantID string\n"
    "    \ttenant id used for delete\n"
    "  -u string\n"
    "    \tusername for login\n";

// There is no -tenantID here.
inline constexpr char kFaviconListing[] =
    "Usage of favicon:\n"
    "  -cname string\n"
    "    \thostname the favicon is for\n"
    "  -hostURL string\n"
    "    \turl to upload favicon to (default \"" OSSIMAR_DEFAULT_HOST_URL "\")\n"
    "  -icon string\n"
    "    \tfilename used to upload favicon\n"
    "  -insecure\n"
    "    \tallow insecure server connections when using SSL\n"
    "  -u string\n"
    "    \tusername for login\n";

// clang-format on

}  // namespace ossimar::testing
