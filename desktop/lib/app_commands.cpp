#include "lib/app_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#ifndef ZARVIK_SUPPORT_EMAIL
// Used only when the build does not define the macro itself.
#define ZARVIK_SUPPORT_EMAIL "support@zarvik.com"
#endif
#ifndef ZARVIK_SUPPORT_URL
#define ZARVIK_SUPPORT_URL "https://help.zarvik.com/"
#endif

namespace zarvik {

namespace {
constexpr std::string_view kAppName = "Zarvik加速器";
// The version the interface shows and reports; the package's own version
// (0.1.0) is a different number.
constexpr std::string_view kInterfaceVersion = "0.0.1";

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for most negative values,
  // which bytes of UTF-8 text can be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The scheme of an absolute URL (RFC 3986: ALPHA *( ALPHA / DIGIT / "+" /
// "-" / "." ) followed by ":"), or empty.
std::string_view SchemeOf(std::string_view url) {
  auto colon = url.find(':');
  // A leading colon leaves no scheme, and stopping here also keeps scheme[0] below from reading an
  // empty view.
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return scheme;
}
}  // namespace

SupportContacts DefaultSupportContacts() { return {ZARVIK_SUPPORT_EMAIL, ZARVIK_SUPPORT_URL}; }

bool IsExternalLink(std::string_view url) {
  std::string scheme = Lower(SchemeOf(url));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

std::string GreetingText(const std::string& name) {
  return fmt::format("Hello, {}! You've been greeted from the native side!", name);
}

std::string AppInfoText(const SupportContacts& contacts) {
  // nlohmann's object is an ordered map by key, and dump() without an indent
  // is compact with UTF-8 left unescaped.
  nlohmann::json info = {
      {"app_name", kAppName},
      {"app_version", kInterfaceVersion},
      {"customer_service_email", contacts.email},
      {"customer_service_url", contacts.url},
  };
  return info.dump();
}

// The opener's own text without the address it may quote: the interface's
// links carry the sign-in token in their query, and failure texts end up in
// the page's console.
std::string WithoutAddress(std::string text, const std::string& url) {
  auto erase_all = [&text](std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
      text.replace(at, what.size(), with);
  };
  erase_all(url, "the address");
  const auto hash = url.find('#');
  const auto query = url.find('?');
  if (query != std::string::npos && query < hash) erase_all(url.substr(query, hash - query), "");
  if (hash != std::string::npos) erase_all(url.substr(hash), "");
  return text;
}

Result<std::string> OpenUrl(const std::string& url, const UrlOpener& opener) {
  // Failure texts name the scheme or the fault, never the address.
  if (!IsExternalLink(url)) {
    std::string_view scheme = SchemeOf(url);
    if (scheme.empty()) return Fail("Failed to open URL: not an absolute URL");
    return Fail(fmt::format("Failed to open URL: scheme `{}` is not allowed", scheme));
  }
  if (Result<void> opened = opener(url); !opened)
    return Fail(fmt::format("Failed to open URL: {}", WithoutAddress(opened.error(), url)));
  return std::string("URL opened");
}

Result<std::string> GreetCommand(const Args& args) {
  auto name = args.Required<std::string>("name");
  if (!name) return Fail(name.error());
  return GreetingText(*name);
}

CommandFn AppInfoCommand(SupportContacts contacts) {
  // The text is built once, when the command is created, and each call returns a copy of it.
  return [text = AppInfoText(contacts)](const Args&) -> Result<std::string> { return text; };
}

CommandFn OpenUrlCommand(UrlOpener opener) {
  // The closure owns the opener, so it lives as long as the command does.
  return [opener = std::move(opener)](const Args& args) -> Result<std::string> {
    auto url = args.Required<std::string>("url");
    if (!url) return Fail(url.error());
    return OpenUrl(*url, opener);
  };
}

}  // namespace zarvik
