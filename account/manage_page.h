// The web manager page served at /manage/: links a browser to an account (an "add" code from ?code=, used once the
// visitor agrees, or the device ID and key) and lists, adds and removes the account's playlists.
#pragma once

#include <string>

namespace account {

std::string manage_page_html(const std::string& publishable_key);

}  // namespace account
