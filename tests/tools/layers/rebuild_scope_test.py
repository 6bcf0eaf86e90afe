"""The assembled command table depends only on the subjects' rows headers and
the command surface, never on a body's header: changing a body recompiles its
own files, not the table. Reads the dependencies ninja recorded for the
table's object (run after a build; the build folder is the first argument)."""
import os
import subprocess
import sys
import unittest

BUILD = None


class RebuildScope(unittest.TestCase):
    def deps_of(self, source_suffix):
        out = subprocess.run(["ninja", "-C", BUILD, "-t", "deps"], capture_output=True, text=True, check=True).stdout
        blocks = out.split("\n\n")
        for block in blocks:
            head = block.strip().split("\n")[0]
            if head.split(":")[0].endswith(source_suffix + ".o"):
                return [line.strip() for line in block.strip().split("\n")[1:]]
        self.fail(f"no recorded dependencies for {source_suffix}")

    def test_command_table_depends_on_rows_headers_only(self):
        deps = self.deps_of("src/lib/ipc/command_table.cpp")
        ours = [os.path.normpath(d) for d in deps if "/src/" in os.path.normpath(os.path.join(BUILD, d))]
        subject_headers = [d for d in ours if "/src/commands/" in d or any(
            f"/src/{top}/" in d for top in ("lsp", "runner", "test_runner", "updater_service"))]
        self.assertTrue(subject_headers, deps)
        for d in subject_headers:
            with self.subTest(header=d):
                self.assertTrue(d.endswith("/rows.hpp"), f"the command table includes a body header: {d}")


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    unittest.main()
