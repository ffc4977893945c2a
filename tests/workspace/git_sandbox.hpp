#pragma once

#include "core/errors.hpp"
#include "core/files.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tovo::test {

// A clean user environment whose global Git configuration is a file of the test's own, so a test
// can prove that preparation never writes it. No identity is configured anywhere: a baseline
// commit can only succeed through the one-off settings preparation passes.
class GitSandbox {
public:
  GitSandbox() {
    m_globalConfig = m_env.home() + "/gitconfig";
    writeFileAtomic(m_globalConfig, "[core]\n\tautocrlf = false\n[commit]\n\tgpgsign = false\n");
    m_env.env().set("GIT_CONFIG_GLOBAL", m_globalConfig);
    m_env.env().set("GIT_CONFIG_NOSYSTEM", "1");
    for (const char* name :
         {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL",
          "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_TEMPLATE_DIR"})
      m_env.env().unset(name);
  }
  const std::string& home() const { return m_env.home(); }
  const std::string& globalConfigPath() const { return m_globalConfig; }
  std::string globalConfig() const { return readFile(m_globalConfig).value_or("<missing>"); }
  EnvGuard& env() { return m_env.env(); }

private:
  CleanEnvironment m_env;
  std::string m_globalConfig;
};

inline void expectError(const std::function<void()>& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "expected: " << message;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

} // namespace tovo::test
