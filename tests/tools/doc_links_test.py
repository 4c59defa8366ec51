#!/usr/bin/env python3
"""The README and the pages of docs/ as a reader follows them: every link
within the tree names a file that exists and, with #anchor, a heading of that
file (as GitHub makes anchors of headings); every page of docs/ is linked
from the README; no page points into the README at a section it lacks.

    doc_links_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

LINK = re.compile(r'\]\(([^)\s]+)\)')
FENCE = re.compile(r'^(```|~~~)')


def prose(path):
    """The lines of a page outside its code blocks."""
    inside = False
    for line in path.read_text(encoding='utf-8').split('\n'):
        if FENCE.match(line):
            inside = not inside
        elif not inside:
            yield line


def anchor(heading):
    """GitHub's anchor of a heading: lower case, punctuation dropped, spaces to '-'."""
    text = heading.strip().lower()
    text = re.sub(r'[^\w\- ]', '', text)
    return text.replace(' ', '-')


def anchors(path):
    found = set()
    for line in prose(path):
        m = re.match(r'^#{1,6} (.*)$', line)
        if m:
            base = anchor(m.group(1))
            name, n = base, 1
            while name in found:
                name, n = f'{base}-{n}', n + 1
            found.add(name)
    return found


def main(root):
    root = pathlib.Path(root).resolve()
    pages = [root / 'README.md'] + sorted((root / 'docs').glob('*.md'))
    failures = []
    linked_from_readme = set()
    for page in pages:
        for number, line in enumerate(prose(page), 1):
            for target in LINK.findall(line):
                if re.match(r'^[a-z]+:', target):
                    continue  # a URL, not a file of the tree
                file_part, _, fragment = target.partition('#')
                dest = (page.parent / file_part).resolve() if file_part else page
                where = f'{page.relative_to(root)}: link {target}'
                if not dest.exists():
                    failures.append(f'{where}: no such file')
                    continue
                if page.name == 'README.md' and page.parent == root:
                    linked_from_readme.add(dest)
                if fragment and dest.suffix == '.md' and fragment not in anchors(dest):
                    failures.append(f'{where}: {dest.relative_to(root)} has no heading #{fragment}')
    for page in pages[1:]:
        if page not in linked_from_readme:
            failures.append(f'{page.relative_to(root)} is not linked from README.md')
    for failure in failures:
        print('FAIL', failure)
    print(f'{len(pages)} pages, {len(failures)} broken links')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else '.'))
