// Windows' proxy settings as text (the user's "Internet Options" and what
// a proxy auto-configuration gives) turned into libcurl's terms. Plain text
// rules, so they are known and tested on every system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The proxies that a Windows proxy list names for a URL of `scheme` ("http"
// or "https"), as libcurl takes them ("http://host:port", "socks4://..."),
// best first; none for a direct connection. The list is either one proxy
// for every scheme ("host:port"), or entries per scheme
// ("http=a:80;https=b:8443;socks=c:1080"), or alternatives as
// auto-configuration gives them ("a:80;b:80"): the entries for the scheme
// if there are any, else the entries for every scheme, else the SOCKS ones.
std::vector<std::string> proxies_from_list(std::string_view list, std::string_view scheme);

// True when a Windows bypass list ("*.corp;10.*;<local>") exempts `host`
// from the proxy. Patterns match the host name without case, with "*" for
// any run of characters; "<local>" matches names without a dot. Loopback
// hosts are always exempt, unless the list holds "<-loopback>", as on
// Windows.
bool bypasses_proxy(std::string_view bypass_list, std::string_view host);

// The scheme and host of a URL ("https", "api.example.com"); empty parts
// when it has none. IPv6 hosts lose their brackets.
struct UrlParts {
    std::string scheme;
    std::string host;
};
UrlParts scheme_and_host(std::string_view url);

}  // namespace platform
