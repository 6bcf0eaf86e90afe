#pragma once
// GitHub sign-in by device code (RFC 8628 as GitHub offers it): one command
// asks for a device code, the other makes one token request. The interface
// drives the flow and chooses when to poll; nothing is kept here between
// calls and nothing is logged. Both always resolve once their arguments are
// read: every failure is inside the result. The replies are read strictly
// (a missing required member or a repeated member fails, with its place).
#include <string>

#include "ipc/records/teams.hpp"

namespace vorn::commands::github_oauth {

inline constexpr const char* DEVICE_CODE_PATH = "/login/device/code";
inline constexpr const char* ACCESS_TOKEN_PATH = "/login/oauth/access_token";
inline constexpr const char* DEVICE_GRANT_TYPE = "urn:ietf:params:oauth:grant-type:device_code";

// application/x-www-form-urlencoded encoding of one value: letters, digits
// and "*-._" stay, a blank becomes "+", every other byte "%XX".
std::string form_encode(std::string_view value);

ipc::records::DeviceCodeResult github_oauth_device_code(const std::string& client_id);
ipc::records::TokenPollResult github_oauth_poll_token(const std::string& client_id, const std::string& device_code);

}  // namespace vorn::commands::github_oauth
