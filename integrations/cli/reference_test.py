"""Checks of the completions and the manual page the build writes from the
tool's command table:

    python3 reference_test.py --tool PATH --reference-dir DIR

The bash completion is run in a bash of its own for typed command lines and
must offer the words the tool takes; the manual page must format without a
warning and name every command `--help` lists; the zsh function must parse
(when zsh is installed). Each check prints one line; the exit status is 1
when any failed.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def commands(tool):
    """The command lines `--help` lists ("github card put", ...), from the usage column."""
    out = subprocess.run([tool, "--help"], capture_output=True, text=True, timeout=30).stdout
    listed = []
    for line in out.split("\n"):
        match = re.match(r"^  ((github|shopify|discord) [a-z-]+(?: [a-z]+)?)", line)
        if match:
            words = match.group(1).split(" ")
            # The second word of a two-word name is lower case; an operand is upper case.
            listed.append(" ".join(words))
    return listed


def complete(script, line):
    """The words bash completion offers at the end of `line`."""
    words = line.split(" ")
    program = f"""
source {script!r}
COMP_WORDS=({" ".join(repr(word) for word in words)})
COMP_CWORD={len(words) - 1}
COMP_LINE={line!r}
COMP_POINT=${{#COMP_LINE}}
_fenfold_integrations
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], capture_output=True,
                          text=True, timeout=30)
    check(done.returncode == 0, f"bash completion failed for {line!r}: {done.stderr}")
    return sorted(word for word in done.stdout.split("\n") if word)


def bash_completion(tool, folder):
    script = os.path.join(folder, "fenfold-integrations.bash")
    cases = [
        ("fenfold-integrations ", ["discord", "github", "listen", "shopify"]),
        ("fenfold-integrations gi", ["github"]),
        ("fenfold-integrations github ca", ["card"]),
        ("fenfold-integrations github card ", ["put", "show"]),
        ("fenfold-integrations --pretty github product", ["product", "product-image"]),
        ("fenfold-integrations --max-wait 5 shopify t", ["tagged", "tracking"]),
        ("fenfold-integrations github note add --dr", ["--dry-run"]),
        ("fenfold-integrations shopify orders --c", ["--customer"]),
        ("fenfold-integrations listen --p", ["--port"]),
        # An operand: no word fits (bash then offers file names).
        ("fenfold-integrations github card put octo/records ", []),
    ]
    for line, expected in cases:
        offered = complete(script, line)
        check(offered == expected, f"{line!r}: offered {offered}, expected {expected}")
    # Every command of the help can be completed word by word.
    for command in commands(tool):
        words = command.split(" ")
        for index in range(len(words)):
            line = "fenfold-integrations " + " ".join(words[:index]) + (" " if index else "")
            offered = complete(script, line)
            check(words[index] in offered, f"{line!r} does not offer {words[index]!r}: {offered}")


def manual_page(tool, folder):
    page = os.path.join(folder, "fenfold-integrations.1")
    done = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page], capture_output=True,
                          text=True, timeout=30)
    check(done.returncode == 0 and done.stderr == "", f"groff warns: {done.stderr}")
    text = subprocess.run(["groff", "-man", "-Tascii", "-P-c", page], capture_output=True,
                          text=True, timeout=30).stdout
    text = re.sub(r".\x08", "", text)
    listed = commands(tool)
    check(len(listed) >= 20, f"the help lists {len(listed)} commands")
    for command in listed:
        check(command in text, f"the manual page lacks {command!r}")
    version = subprocess.run([tool, "--version"], capture_output=True, text=True,
                             timeout=30).stdout.split()[-1]
    check(f"fenfold-integrations {version}" in text, "the manual page names the tool's version")
    for part in ("SHOPIFY_SHOP", "EXIT STATUS", "--dry-run"):
        check(part in text, f"the manual page lacks {part!r}")


def zsh_completion(tool, folder):
    zsh = shutil.which("zsh")
    if not zsh:
        return "skipped: zsh is not installed"
    script = os.path.join(folder, "_fenfold-integrations")
    done = subprocess.run([zsh, "-n", script], capture_output=True, text=True, timeout=30)
    check(done.returncode == 0, f"zsh cannot parse the function: {done.stderr}")
    with open(script, encoding="utf-8") as handle:
        check(handle.readline().strip() == "#compdef fenfold-integrations", "the #compdef line")
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--reference-dir", required=True)
    options = parser.parse_args()
    failed = 0
    checks = [bash_completion, manual_page, zsh_completion]
    for item in checks:
        try:
            note = item(options.tool, options.reference_dir)
            if note and note.startswith("skipped"):
                print(f"[skipped] {item.__name__}: {note[len('skipped: '):]}")
            else:
                print(f"[passed] {item.__name__}")
        except (Failed, subprocess.TimeoutExpired, OSError, ValueError) as error:
            failed += 1
            print(f"[failed] {item.__name__}: {error}")
    print(f"Summary: {len(checks) - failed} run, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
