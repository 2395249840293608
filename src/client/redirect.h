#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "client/http_client.h"
#include "client/url.h"
#include "util/error.h"

namespace ossimar {

/// The redirect policy of every request, whichever HTTPClient sends it.

/// Without a hook, the tenth redirect of one request ends it.
constexpr std::size_t kMaxRedirects = 10;

/// Whether an answer with `status` is a redirect that is followed (when it
/// names a target): 301, 302, 303, 307 and 308.
bool IsFollowedRedirect(long status);

/// The request's parsed URL: the one it carries when that was parsed from
/// its `url`, else `url` parsed now (an absolute http or https URL).
Result<std::shared_ptr<const Url>> ParsedURL(const Request& request);

/// The request that follows `previous` after a redirect with `status` to
/// `location`: 301, 302 and 303 turn it into a GET without body, 307 and
/// 308 keep method and body; credentials (Authorization, Cookie and the
/// like) stay only while scheme, host and port stay the same; a Host of
/// the caller stays only for a relative reference. Fails for a target
/// that is not http or https, and for a redirect from https to http of a
/// request that carries credentials or a body: nothing of it is sent.
/// The overload for an rvalue moves the body instead of copying it.
Result<Request> FollowingRequest(const Request& previous, long status,
                                 const std::string& location);
Result<Request> FollowingRequest(Request&& previous, long status,
                                 const std::string& location);

/// What `via` keeps of a request already sent: all but the body.
Request SentRequest(const Request& sent);

/// Asks `hook` whether to follow to `next`, with the requests already sent
/// in `via`; without a hook, follows up to kMaxRedirects redirects and then
/// fails with "stopped after 10 redirects".
Status AskRedirectHook(const CheckRedirect& hook, const Request& next,
                       const std::vector<Request>& via);

}  // namespace ossimar
