#!/usr/bin/env python3
"""Every relative link of the README, the top-level guides and the pages
under docs/ must reach an existing file, and a link with a #fragment into a
Markdown file an existing heading of it (anchors as the usual Markdown hosts
make them: lower case, punctuation dropped, blanks to hyphens, a repeated
heading numbered -1, -2, ...).

usage: doc_links.py SOURCE_DIR
"""
import os
import re
import sys

LINK = re.compile(r'!?\[(?:[^\]\\]|\\.)*\]\(([^()\s]*(?:\([^()\s]*\)[^()\s]*)*)(?:\s+"[^"]*")?\)')
CODE_SPAN = re.compile(r'(`+).*?\1', re.S)
HEADING = re.compile(r'^(#{1,6})\s+(.*?)\s*#*\s*$')


def prose_lines(text):
    """The lines outside fenced and indented code, as (number, line)."""
    fence = None
    prev_blank = True
    indented = False
    for number, line in enumerate(text.split('\n'), 1):
        stripped = line.lstrip()
        if fence:
            if stripped.startswith(fence):
                fence = None
            prev_blank = False
            continue
        if stripped.startswith('```') or stripped.startswith('~~~'):
            fence = stripped[:3]
            prev_blank = False
            continue
        blank = not line.strip()
        indented = line.startswith('    ') and (prev_blank or indented) and not blank
        prev_blank = blank
        if indented:
            continue
        yield number, line


def paragraphs(text):
    """Runs of adjacent prose lines, joined, with code spans blanked (a
    link's text may go over a line end), as (first line's number, text)."""
    start, lines = None, []
    for number, line in prose_lines(text):
        if lines and (number != start + len(lines) or not line.strip()):
            yield start, CODE_SPAN.sub('', '\n'.join(lines))
            start, lines = None, []
        if line.strip():
            if not lines:
                start = number
            lines.append(line)
    if lines:
        yield start, CODE_SPAN.sub('', '\n'.join(lines))


def anchor(heading):
    text = re.sub(r'\[([^\]]*)\]\([^)]*\)', r'\1', heading).strip().lower()
    text = re.sub(r'[^\w\- ]', '', text)
    return text.replace(' ', '-')


def anchors_of(path, cache={}):
    if path not in cache:
        seen = {}
        found = set()
        with open(path, encoding='utf-8') as f:
            for _, line in prose_lines(f.read()):
                m = HEADING.match(line)
                if not m:
                    continue
                a = anchor(m.group(2))
                if a in seen:
                    seen[a] += 1
                    a = f'{a}-{seen[a]}'
                else:
                    seen[a] = 0
                found.add(a)
        cache[path] = found
    return cache[path]


def pages(top):
    for name in ('README.md', 'CHANGELOG.md', 'CONTRIBUTING.md'):
        if os.path.exists(os.path.join(top, name)):
            yield name
    docs = os.path.join(top, 'docs')
    if os.path.isdir(docs):
        for name in sorted(os.listdir(docs)):
            if name.endswith('.md'):
                yield 'docs/' + name


def main():
    if len(sys.argv) != 2:
        print('usage: doc_links.py SOURCE_DIR', file=sys.stderr)
        return 2
    top = sys.argv[1]
    failures = 0
    links = 0
    for page in pages(top):
        page_path = os.path.join(top, page)
        with open(page_path, encoding='utf-8') as f:
            text = f.read()
        for number, block in paragraphs(text):
            for m in LINK.finditer(block):
                target = m.group(1)
                number_at = number + block.count('\n', 0, m.start())
                if not target or re.match(r'^[a-z][a-z0-9+.-]*:', target):
                    continue  # a web address: not ours to check
                links += 1
                path, _, fragment = target.partition('#')
                if path.startswith('/'):
                    print(f'FAIL: {page}:{number_at}: {target}: an absolute path does not work from a clone')
                    failures += 1
                    continue
                resolved = os.path.normpath(os.path.join(os.path.dirname(page_path), path)) if path else page_path
                if not os.path.exists(resolved):
                    print(f'FAIL: {page}:{number_at}: {target}: no such file')
                    failures += 1
                    continue
                if fragment and resolved.endswith('.md') and fragment not in anchors_of(resolved):
                    print(f'FAIL: {page}:{number_at}: {target}: no heading with the anchor #{fragment}')
                    failures += 1
    if links == 0:
        print('FAIL: no relative link found at all: the scan is broken')
        return 1
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
