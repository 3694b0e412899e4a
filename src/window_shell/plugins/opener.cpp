#include "window_shell/plugins/opener.h"

#include "platform/desktop.h"
#include "support/url.h"

namespace kivo::window_shell {

bool opener_scope_allows(std::string_view url)
{
    // The patterns are "mailto:*", "tel:*", "http://*" and "https://*", matched case-sensitively.
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"})
        if (url.starts_with(prefix))
            return true;
    return false;
}

OpenerPlugin::OpenerPlugin(OpenerSettings settings) : m_settings(std::move(settings))
{
    if (!m_settings.launcher)
        m_settings.launcher = [](const std::string& url) { (void)platform::open_with_default_handler(url); };
}

NavigationDecision OpenerPlugin::on_external_navigation(App&, Window&, const std::string& url)
{
    if (m_settings.open_links_externally)
        (void)open_url(url);
    return NavigationDecision::Deny;
}

Status OpenerPlugin::open_url(const std::string& url)
{
    // The scope is matched against the parsed URL's text, as the system handler will read it.
    auto parsed = support::parse_url(url);
    if (!parsed || !opener_scope_allows(parsed->href))
        return fail("Not allowed to open url " + url);
    m_settings.launcher(parsed->href);
    return {};
}

}  // namespace kivo::window_shell
