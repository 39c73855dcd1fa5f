/*
 * Tests how the host configuration derives its cache directory, hub URL and model repository names
 * from environment variables. Each case sets or clears variables through EnvGuard, which records
 * each variable's prior value the first time it is touched and restores them all when it goes out
 * of scope, so cases cannot leak into one another. The cache cases walk the fallback order: the
 * cache variable as given, then an absolute XDG cache home, then HOME, then the user database's
 * home, with .cache/Lexiconhaven appended to the last three.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "host/config.hpp"

namespace fs = std::filesystem;
using host::cfg::HostConfig;

namespace {

// Sets or clears environment variables for one test and puts them back.
class EnvGuard {
 public:
  // Puts back each touched variable as it was before the first set call: re-set if it had a value,
  // unset if it had none.
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      if (old) setenv(name.c_str(), old->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first set of a name records the original; a later set of the same name must not
    // overwrite it with a test value, or the destructor would restore that instead.
    if (!saved_.count(name)) {
      const char* v = std::getenv(name.c_str());
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }

 private:
  // Name to the value it held before this guard first changed it; nullopt means it was unset.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Home directory of the current uid from the user database, or an empty path when there is no
// entry or no directory; the expected base when HOME is empty or unset.
fs::path passwd_home() {
  passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? fs::path(pw->pw_dir) : fs::path();
}

}  // namespace

TEST(HostConfig, CacheDirectoryFromEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> cache, xdg, home;
    fs::path expected;
  };
  // Columns: case name, then LEXICONHAVEN_CACHE, XDG_CACHE_HOME and HOME (nullopt unsets), then
  // the expected cache_dir. The first case shows the variable is taken verbatim, with its dot-dot,
  // space and trailing slash, and need not exist.
  const std::vector<Case> cases = {
      {"variable_used_unchanged", "/nonexistent/x/../Model Cache/", "/xdg", "/home/a",
       "/nonexistent/x/../Model Cache/"},
      {"empty_variable_gives_empty_root", "", "/xdg", "/home/a", ""},
      {"relative_variable_kept", "rel/dir", std::nullopt, "/home/a", "rel/dir"},
      {"not_utf8_falls_back", std::string("/bad\xff"), std::nullopt, "/Users/a", "/Users/a/.cache/Lexiconhaven"},
      {"xdg_cache_home", std::nullopt, "/var/cache/u", "/home/a", "/var/cache/u/Lexiconhaven"},
      {"relative_xdg_ignored", std::nullopt, "cache", "/Users/a", "/Users/a/.cache/Lexiconhaven"},
      {"home", std::nullopt, std::nullopt, "/Users/a", "/Users/a/.cache/Lexiconhaven"},
      {"empty_home_uses_user_database", std::nullopt, "", "", passwd_home() / ".cache" / "Lexiconhaven"},
      {"no_home_uses_user_database", std::nullopt, std::nullopt, std::nullopt,
       passwd_home() / ".cache" / "Lexiconhaven"},
  };
  for (const auto& c : cases) {
    // A fresh guard per case, so each case's variables are restored before the next case sets its
    // own.
    EnvGuard env;
    env.set("LEXICONHAVEN_CACHE", c.cache);
    env.set("XDG_CACHE_HOME", c.xdg);
    env.set("HOME", c.home);
    auto cfg = HostConfig::default_();
    ASSERT_TRUE(cfg.ok()) << c.name;
    EXPECT_EQ(cfg->cache_dir, c.expected) << c.name;
  }
  // The first case names a path under /nonexistent; building the default configuration must not
  // have created it.
  EXPECT_FALSE(fs::exists("/nonexistent")) << "the configuration creates nothing";
}

// An unset or empty variable gives the default host; a set value is used with its trailing slash
// dropped, so .../mirror/ becomes .../mirror.
TEST(HubUrl, DefaultAndOverride) {
  EnvGuard env;
  env.set(host::cfg::kHubUrlEnvVar, std::nullopt);
  EXPECT_EQ(host::cfg::hub_url(), "https://huggingface.co");
  env.set(host::cfg::kHubUrlEnvVar, "http://127.0.0.1:8080/mirror/");
  EXPECT_EQ(host::cfg::hub_url(), "http://127.0.0.1:8080/mirror");
  env.set(host::cfg::kHubUrlEnvVar, "");
  EXPECT_EQ(host::cfg::hub_url(), "https://huggingface.co");
}

TEST(HostConfig, ModelRepositorySettings) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // A value is used only in the form account/name: a missing account, extra or empty segments,
  // query or space characters, a dot-dot account or non-UTF-8 bytes all fall back to the default.
  const std::vector<Case> nllb = {
      {std::nullopt, "lexiconhaven/nllb-200-1.3B"},
      {"me/nllb-200-1.3B-safetensors", "me/nllb-200-1.3B-safetensors"},
      {"", "lexiconhaven/nllb-200-1.3B"},
      {"no-account", "lexiconhaven/nllb-200-1.3B"},
      {"a/b/c", "lexiconhaven/nllb-200-1.3B"},
      {"/b", "lexiconhaven/nllb-200-1.3B"},
      {"a/", "lexiconhaven/nllb-200-1.3B"},
      {"a/b?x=1", "lexiconhaven/nllb-200-1.3B"},
      {"a/b c", "lexiconhaven/nllb-200-1.3B"},
      {"../b", "lexiconhaven/nllb-200-1.3B"},
      {std::string("a/\xff"), "lexiconhaven/nllb-200-1.3B"},
  };
  for (const auto& c : nllb) {
    EnvGuard env;
    env.set("LEXICONHAVEN_NLLB_REPO", c.value);
    EXPECT_EQ(host::cfg::nllb_repo(), c.expected) << c.value.value_or("(unset)");
  }
  EnvGuard env;
  env.set("LEXICONHAVEN_LONGT5_REPO", std::nullopt);
  EXPECT_EQ(host::cfg::longt5_repo(), "pszemraj/long-t5-tglobal-base-16384-book-summary");
  env.set("LEXICONHAVEN_LONGT5_REPO", "mirror/long-t5");
  EXPECT_EQ(host::cfg::longt5_repo(), "mirror/long-t5");
}
