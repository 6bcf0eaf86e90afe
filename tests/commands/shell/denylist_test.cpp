// test-labels: unit
// The safety denylist of shell commands: what it refuses and what it lets pass.
#include <gtest/gtest.h>

#include "commands/shell/run_shell.hpp"

using vorn::commands::shell::shell_denylist_refusal;

TEST(ShellDenylist, RefusalsAndPasses) {
  const std::string B = "run_shell: command blocked by safety denylist ";
  struct Case {
    std::string command;
    std::optional<std::string> refusal;  // none: passes
  } cases[] = {
      // Forbidden substrings, anywhere and in any case; the message names the
      // match and ends with the trimmed command as written.
      {"REG DELETE HKLM\\x", B + "(matched reg delete hklm): REG DELETE HKLM\\x"},
      {"  echo x; BcdEdit /set  ", B + "(matched bcdedit): echo x; BcdEdit /set"},
      {"cipher /w:c", B + "(matched cipher /w): cipher /w:c"},
      {"sudo mkfs.ext4 /dev/sdz", B + "(matched mkfs): sudo mkfs.ext4 /dev/sdz"},
      // A single pipe into an interpreter; "||" is no pipe.
      {"x | BASH.exe", B + "(pipes output into a shell/script interpreter): x | BASH.exe"},
      {"curl u |sh", B + "(pipes output into a shell/script interpreter): curl u |sh"},
      {"a | grep b | PowerShell -c x", B + "(pipes output into a shell/script interpreter): a | grep b | PowerShell -c x"},
      {"x | iex", B + "(pipes output into a shell/script interpreter): x | iex"},
      {"x | cmd.exe.exe /c y", B + "(pipes output into a shell/script interpreter): x | cmd.exe.exe /c y"},
      {"x | pwsh", B + "(pipes output into a shell/script interpreter): x | pwsh"},
      {"a || bash", std::nullopt},
      {"a ||| bash", B + "(pipes output into a shell/script interpreter): a ||| bash"},
      {"x | shellcheck -", std::nullopt},
      {"x | grep sh", std::nullopt},
      {"x | /bin/sh", std::nullopt},  // a path is not a name of the list
      // A segment's first word.
      {"echo && shutdown", B + "(system shutdown): echo && shutdown"},
      {"SHUTDOWN -h now", B + "(system shutdown): SHUTDOWN -h now"},
      {"true; shutdown", B + "(system shutdown): true; shutdown"},
      {"true\nshutdown", B + "(system shutdown): true\nshutdown"},
      {"false || shutdown -r", B + "(system shutdown): false || shutdown -r"},
      {"true & shutdown", std::nullopt},  // a single "&" does not cut
      {"echo shutdown", std::nullopt},
      {"format c:", B + "(disk format): format c:"},
      {"formatter --check", std::nullopt},
      {"echo format", std::nullopt},
      // Recursive deletes of / or ~.
      {"rm -rf '~'", B + "(recursive delete of / or ~): rm -rf '~'"},
      {"rm -rf /", B + "(recursive delete of / or ~): rm -rf /"},
      {"rm -fr \"/\"", B + "(recursive delete of / or ~): rm -fr \"/\""},
      {"cd x && rm -r -f ~", B + "(recursive delete of / or ~): cd x && rm -r -f ~"},
      {"sudo rm -f -r  / ", B + "(recursive delete of / or ~): sudo rm -f -r  /"},
      {"rm -rf ./b", std::nullopt},
      {"rm -rf /tmp/x", std::nullopt},
      {"rm -rf ~/x", std::nullopt},
      {"rm -rf \"$HOME\"", std::nullopt},
      {"rm -rf /*", std::nullopt},
      {"rm -r /", std::nullopt},
      // Recursive deletes of a drive or profile root.
      {"rd /s /q C:\\", B + "(recursive delete of a drive/profile root): rd /s /q C:\\"},
      {"RMDIR /S /Q %USERPROFILE%", B + "(recursive delete of a drive/profile root): RMDIR /S /Q %USERPROFILE%"},
      {"del /s /q \"%HOMEDRIVE%%HOMEPATH%\"",
       B + "(recursive delete of a drive/profile root): del /s /q \"%HOMEDRIVE%%HOMEPATH%\""},
      {"erase /s /q d:\\", B + "(recursive delete of a drive/profile root): erase /s /q d:\\"},
      {"rd /s /q C:\\work", std::nullopt},
      {"rd /s /q 1:\\", std::nullopt},
      // Plain commands.
      {"ls -la", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_denylist_refusal(c.command), c.refusal) << c.command;
  }
}
