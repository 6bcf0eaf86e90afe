"""Tests of tools/layers/check_layers.py on small made-up trees."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "layers", "check_layers.py")


def run_on(files):
    with tempfile.TemporaryDirectory() as src:
        for rel, text in files.items():
            path = os.path.join(src, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        r = subprocess.run([sys.executable, CHECKER, src], capture_output=True, text=True)
        return r.returncode, r.stdout


class CheckLayers(unittest.TestCase):
    def test_downward_includes_pass(self):
        code, out = run_on({
            "base/result.hpp": "",
            "platform/process.hpp": '#include "base/result.hpp"\n',
            "ipc/command.hpp": '#include "platform/process.hpp"\n',
            "commands/git/rows.cpp": '#include "ipc/command.hpp"\n#include "commands/git/rows.hpp"\n',
            "commands/git/rows.hpp": "",
            "commands/brain/a.cpp": '#include "commands/git/rows.hpp"\n',
            "lib/table.cpp": '#include "commands/git/rows.hpp"\n#include <vector>\n',
        })
        self.assertEqual(code, 0, out)

    def test_wrong_way_includes_fail(self):
        cases = [
            ("base/log.cpp", '#include "platform/shell.hpp"\n', "platform/shell.hpp"),
            ("platform/shell.cpp", '#include "ipc/command.hpp"\n', "ipc/command.hpp"),
            ("ipc/command.cpp", '#include "commands/git/rows.hpp"\n', "commands/git/rows.hpp"),
            ("commands/git/x.cpp", '#  include "lib/startup.hpp"\n', "lib/startup.hpp"),
            ("webview_recovery/r.cpp", '#include "lib/startup.hpp"\n', "lib/startup.hpp"),
        ]
        tree = {
            "platform/shell.hpp": "",
            "ipc/command.hpp": "",
            "commands/git/rows.hpp": "",
            "lib/startup.hpp": "",
        }
        for rel, text, target in cases:
            with self.subTest(rel=rel):
                code, out = run_on({**tree, rel: text})
                self.assertEqual(code, 1, out)
                self.assertIn(f'{rel}: includes "{target}" of a higher layer', out)

    def test_cycle_between_subjects_fails(self):
        code, out = run_on({
            "commands/git/a.hpp": '#include "commands/sweep/b.hpp"\n',
            "commands/sweep/b.hpp": '#include "commands/git/a.hpp"\n',
        })
        self.assertEqual(code, 1, out)
        self.assertIn("cycle: commands/git -> commands/sweep -> commands/git", out)

    def test_unknown_top_folder_fails(self):
        code, out = run_on({"gadgets/x.cpp": ""})
        self.assertEqual(code, 1, out)
        self.assertIn("folder `gadgets` has no layer", out)

    def test_the_tree_itself(self):
        src = os.path.join(os.path.dirname(__file__), "..", "..", "..", "src")
        r = subprocess.run([sys.executable, CHECKER, src], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)


if __name__ == "__main__":
    unittest.main()
