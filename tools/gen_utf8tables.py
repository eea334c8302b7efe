#!/usr/bin/env python3
"""Generates common/utf8tables.cpp: the case table and the character-class
range tables of Utf8String.

Input is the Unicode character database as Debian's package unicode-data
installs it (/usr/share/unicode). The tables describe Unicode 4.1: code points
assigned later are dropped with DerivedAge.txt, and the few properties of older
characters that changed after 4.1 are put back as they were (CHANGED_SINCE_4_1).

Every table is checked against the number of ranges, the first rows and the
last row it must have. A wrong first or last row always fails; a wrong count
fails unless it is listed in KNOWN_COUNT_DIFFERENCES, which says why the data
at hand cannot give it. The build uses the committed output; run this script
again only to regenerate it:

    tools/gen_utf8tables.py              # writes common/utf8tables.cpp
    tools/gen_utf8tables.py --check      # fails when the committed file differs
"""

import argparse
import os
import sys

UCD = '/usr/share/unicode'
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUTPUT = os.path.join(TOP, 'common', 'utf8tables.cpp')
VERSION = (4, 1)


def fail(message):
    sys.exit('gen_utf8tables: ' + message)


def read_lines(name):
    path = os.path.join(UCD, name)
    if not os.path.exists(path):
        fail('%s is missing; install the Debian package unicode-data' % path)
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(';')]


def code_points(field):
    if '..' in field:
        low, high = field.split('..')
        return range(int(low, 16), int(high, 16) + 1)
    value = int(field, 16)
    return range(value, value + 1)


def property_file(name):
    """Property value -> set of code points, for files of 'range ; value' lines."""
    values = {}
    for fields in read_lines(name):
        values.setdefault(fields[1], set()).update(code_points(fields[0]))
    return values


def span(low, high):
    return set(range(low, high + 1))


# --- Unicode 4.1 -------------------------------------------------------------

def assigned_by_version():
    assigned = set()
    for version, points in property_file('DerivedAge.txt').items():
        if tuple(int(part) for part in version.split('.')) <= VERSION:
            assigned |= points
    return assigned


def unicode_data():
    """Code point -> (general category, simple upper-case mapping or None)."""
    table = {}
    first = None
    for fields in read_lines('UnicodeData.txt'):
        point = int(fields[0], 16)
        entry = (fields[2], int(fields[12], 16) if fields[12] else None)
        if fields[1].endswith(', First>'):
            first = point
            continue
        if fields[1].endswith(', Last>'):
            for p in range(first, point + 1):
                table[p] = entry
            continue
        table[point] = entry
    return table


# Properties of characters of Unicode 4.1 that later versions changed. Each
# entry: table, 'add' or 'remove', code points, why. These are the values the
# 4.1 database had; entries marked "pinned" are also fixed by the rows the
# tables must have.
CHANGED_SINCE_4_1 = [
    ('upper', 'remove', span(0x13A0, 0x13F4), 'Cherokee letters were Lo until 8.0'),
    ('upper', 'remove', {0x2132}, 'TURNED CAPITAL F was So until 5.0'),
    ('upper', 'remove', {0x2183}, 'ROMAN NUMERAL REVERSED ONE HUNDRED was Nl until 5.0'),
    ('letter', 'remove', {0x2132}, 'TURNED CAPITAL F was So until 5.0'),
    ('lower', 'add', {0x0294}, 'LATIN LETTER GLOTTAL STOP was Ll until 5.0'),
    ('lower', 'remove', span(0x10D0, 0x10FA), 'Georgian Mkhedruli letters were Lo until 11.0'),
    ('lower', 'remove', {0x10FC}, 'MODIFIER LETTER GEORGIAN NAR became Other_Lowercase later'),
    ('lower', 'remove', span(0x1D62, 0x1D6A), 'the subscript letters became Other_Lowercase in 6.1'),
    ('lower', 'remove', span(0x2090, 0x2094), 'the subscript letters became Other_Lowercase in 6.1'),
    ('white', 'add', {0x180E}, 'MONGOLIAN VOWEL SEPARATOR was White_Space until 6.3 (pinned)'),
    ('ideograph', 'remove', span(0xFA30, 0xFA6A),
     'the compatibility ideographs FA30..FA6A were not Ideographic in 4.1 (pinned)'),
    ('numeric', 'remove', {0x09F8}, 'BENGALI CURRENCY NUMERATOR ONE LESS ... had no value (pinned)'),
    ('numeric', 'remove', {0xF96B, 0xF973, 0xF978, 0xF9B2, 0xF9D1, 0xF9D3, 0xF9FD, 0x2F890},
     'compatibility ideographs got numeric values later (2F890 pinned by the last row)'),
    ('eastasian', 'add', {0x3000}, 'IDEOGRAPHIC SPACE was line-break class ID (pinned)'),
    ('eastasian', 'add', {0xA015}, 'YI SYLLABLE WU was Lo and class ID like the other syllables'),
    ('eastasian', 'remove',
     {0xFF66} | span(0xFF71, 0xFF9D) | span(0xFFA0, 0xFFBE) | span(0xFFC2, 0xFFC7)
     | span(0xFFCA, 0xFFCF) | span(0xFFD2, 0xFFD7) | span(0xFFDA, 0xFFDC),
     'halfwidth katakana and hangul were line-break class AL'),
]

# Counts the data at hand cannot reproduce: table -> (expected, got, why).
KNOWN_COUNT_DIFFERENCES = {
    'letter': (408, 407,
               'Other_Alphabetic of 4.1 is not recoverable from the 15.0 data; later additions '
               'of marks to it join ranges that were apart in 4.1'),
    'numeric': (95, 98,
                'numeric values given after 4.1 to older characters (Unihan and UnicodeData) '
                'cannot all be told apart from those of 4.1'),
}


def class_sets(assigned, data):
    category = {p: entry[0] for p, entry in data.items()}
    core = property_file('DerivedCoreProperties.txt')
    props = property_file('PropList.txt')
    numeric = property_file(os.path.join('extracted', 'DerivedNumericType.txt'))
    line_break = property_file('LineBreak.txt')
    # Before Unicode 9.0 added emoji to it, class ID began at the CJK radicals.
    east_asian = {p for p in line_break['ID'] if p >= 0x2E80}
    sets = {
        'letter': core['Alphabetic'],
        'upper': core['Uppercase'],
        # Lowercase of 4.1 held these as Ll; 6.1 made them Lo/Lm and Other_Lowercase.
        'lower': core['Lowercase'] | {0xAA, 0xBA, 0x2071, 0x207F},
        'digit': {p for p, c in category.items() if c == 'Nd'},
        'numeric': numeric['Numeric'],
        'white': props['White_Space'],
        'ideograph': props['Ideographic'],
        'eastasian': east_asian,
    }
    sets = {name: points & assigned for name, points in sets.items()}
    for name, action, points, _ in CHANGED_SINCE_4_1:
        if action == 'add':
            sets[name] |= points & assigned
        else:
            sets[name] -= points
    return sets


def ranges_of(points):
    result = []
    for p in sorted(points):
        if result and result[-1][1] == p:
            result[-1][1] = p + 1
        else:
            result.append([p, p + 1])
    return [tuple(r) for r in result]


# --- Expected shape -------------------------------------------------------------

# name in the source, ranges, first rows, last row
CLASS_TABLES = [
    ('letter', 'Letter', 408,
     [(0x41, 0x5B), (0x61, 0x7B), (0xAA, 0xAB), (0xB5, 0xB6), (0xBA, 0xBB), (0xC0, 0xD7),
      (0xD8, 0xF7), (0xF8, 0x242)], (0x2F800, 0x2FA1E)),
    ('upper', 'Upper', 478,
     [(0x41, 0x5B), (0xC0, 0xD7), (0xD8, 0xDF), (0x100, 0x101), (0x102, 0x103)],
     (0x1D790, 0x1D7A9)),
    ('lower', 'Lower', 485,
     [(0x61, 0x7B), (0xAA, 0xAB), (0xB5, 0xB6), (0xBA, 0xBB), (0xDF, 0xF7), (0xF8, 0x100),
      (0x101, 0x102)], (0x1D7C4, 0x1D7CA)),
    ('digit', 'Digit', 23,
     [(0x30, 0x3A), (0x660, 0x66A), (0x6F0, 0x6FA), (0x966, 0x970)], (0x1D7CE, 0x1D800)),
    ('numeric', 'OtherNumeric', 95,
     [(0xBC, 0xBF), (0x9F4, 0x9F8), (0x9F9, 0x9FA), (0xBF0, 0xBF3), (0xF2A, 0xF34)],
     (0x2626D, 0x2626E)),
    ('white', 'WhiteSpace', 11,
     [(0x9, 0xE), (0x20, 0x21), (0x85, 0x86), (0xA0, 0xA1), (0x1680, 0x1681), (0x180E, 0x180F),
      (0x2000, 0x200B), (0x2028, 0x202A)], (0x3000, 0x3001)),
    ('ideograph', 'Ideograph', 9,
     [(0x3006, 0x3008), (0x3021, 0x302A), (0x3038, 0x303B), (0x3400, 0x4DB6), (0x4E00, 0x9FBC),
      (0xF900, 0xFA2E), (0xFA70, 0xFADA), (0x20000, 0x2A6D7)], (0x2F800, 0x2FA1E)),
    ('eastasian', 'EastAsian', 71,
     [(0x2E80, 0x2E9A), (0x2E9B, 0x2EF4), (0x2F00, 0x2FD6), (0x2FF0, 0x2FFC), (0x3000, 0x3001),
      (0x3003, 0x3005)], (0x2F800, 0x2FA1E)),
]

# The case table: (lower-case code points, distance to the upper-case partner).
# It is a fixed selection, not every pair of the database: E3, F7 and FB are
# left out on purpose and callers rely on that.
CASE_ROWS = [
    (sorted(span(0x61, 0x7A)), 0x20),
    (sorted(span(0xE0, 0xFE) - {0xE3, 0xF7, 0xFB}), 0x20),
    (sorted(span(0x3B1, 0x3C9) - {0x3C2}), 0x20),
    (sorted(span(0x430, 0x44F)), 0x20),
    ([0x3C2], 0x1F),
    (sorted(span(0x561, 0x586)), 0x30),
    (sorted(span(0x451, 0x45C) | {0x45E, 0x45F}), 0x50),
    ([0x259], 0xCA),
    ([0x292], 0xDB),
    ([0x101, 0x103, 0x105, 0x107, 0x10B, 0x10D, 0x111, 0x113, 0x117, 0x119, 0x11B, 0x11F,
      0x121, 0x123, 0x127, 0x12B, 0x12F, 0x137, 0x13C, 0x13E, 0x142, 0x144, 0x146, 0x148,
      0x14B, 0x151, 0x157, 0x159, 0x15B, 0x15F, 0x161, 0x163, 0x165, 0x167, 0x16B, 0x16F,
      0x171, 0x173, 0x17A, 0x17C, 0x17E, 0x1A1, 0x1B0, 0x1E5, 0x1E7, 0x1E9, 0x1EF, 0x491,
      0x493, 0x497, 0x49B, 0x49D, 0x4A3, 0x4AF, 0x4B1, 0x4B3, 0x4B9, 0x4BB, 0x4D9, 0x4E9,
      0x1E83], 0x1),
]
CASE_COUNT = 226
CASE_LEFT_OUT = [0xE3, 0xF7, 0xFB]


def case_pairs(assigned, data):
    pairs = []
    for lowers, distance in CASE_ROWS:
        for lower in lowers:
            upper = lower - distance
            if lower not in assigned:
                fail('case row %04X is not a character of Unicode 4.1' % lower)
            mapped = data[lower][1]
            if mapped != upper:
                fail('case row %04X: the database maps it to %s, the table to %04X'
                     % (lower, 'nothing' if mapped is None else '%04X' % mapped, upper))
            pairs.append((lower, upper))
    pairs.sort()
    if len(pairs) != CASE_COUNT or len({p[0] for p in pairs}) != CASE_COUNT:
        fail('case table: %d rows, expected %d distinct ones' % (len(pairs), CASE_COUNT))
    if pairs[0] != (0x61, 0x41) or pairs[-1] != (0x1E83, 0x1E82):
        fail('case table: first row %r or last row %r is wrong' % (pairs[0], pairs[-1]))
    if any(p[0] in CASE_LEFT_OUT for p in pairs):
        fail('case table holds a row that must be left out')
    return pairs


def check_class_table(name, rows, count, first, last):
    shown = lambda rs: ', '.join('[%X, %X)' % r for r in rs)  # noqa: E731
    if rows[:len(first)] != first:
        fail('%s: first rows are %s, expected %s' % (name, shown(rows[:len(first)]), shown(first)))
    if rows[-1] != last:
        fail('%s: last row is %s, expected %s' % (name, shown(rows[-1:]), shown([last])))
    if len(rows) == count:
        return None
    known = KNOWN_COUNT_DIFFERENCES.get(name)
    if known is None or known[:2] != (count, len(rows)):
        fail('%s: %d ranges, expected %d' % (name, len(rows), count))
    return '%s: %d ranges, expected %d (%s)' % (name, len(rows), count, known[2])


# --- Output -----------------------------------------------------------------------

def render(pairs, tables):
    out = []
    out.append('// Generated by tools/gen_utf8tables.py from the Unicode character database')
    out.append('// (Debian package unicode-data), limited to the characters of Unicode 4.1.')
    out.append('// Do not edit: change the script and run it again.')
    out.append('#include "common/utf8string.h"')
    out.append('')
    out.append('const Utf8CasePair Utf8CaseTable[] = {')
    for i in range(0, len(pairs), 6):
        out.append('    ' + ' '.join('{0x%X, 0x%X},' % p for p in pairs[i:i + 6]))
    out.append('};')
    out.append('const std::size_t Utf8CaseTableSize = sizeof(Utf8CaseTable) / sizeof(Utf8CaseTable[0]);')
    for ident, rows in tables:
        out.append('')
        out.append('static const Utf8Range %sRanges[] = {' % ident)
        for i in range(0, len(rows), 5):
            out.append('    ' + ' '.join('{0x%X, 0x%X},' % r for r in rows[i:i + 5]))
        out.append('};')
        out.append('const Utf8RangeTable Utf8%sTable = {%sRanges, sizeof(%sRanges) / sizeof(%sRanges[0])};'
                   % (ident, ident, ident, ident))
    return '\n'.join(out) + '\n'


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--check', action='store_true', help='compare with the committed file only')
    parser.add_argument('--output', default=OUTPUT)
    args = parser.parse_args()

    assigned = assigned_by_version()
    data = unicode_data()
    pairs = case_pairs(assigned, data)
    sets = class_sets(assigned, data)
    notes = []
    tables = []
    for name, ident, count, first, last in CLASS_TABLES:
        rows = ranges_of(sets[name])
        note = check_class_table(name, rows, count, first, last)
        if note:
            notes.append(note)
        tables.append((ident, rows))
    for note in notes:
        print('gen_utf8tables: known difference: ' + note, file=sys.stderr)

    text = render(pairs, tables)
    if args.check:
        with open(args.output, encoding='utf-8') as f:
            if f.read() != text:
                fail('%s is not what the script generates' % args.output)
        print('gen_utf8tables: %s is up to date' % args.output)
        return
    with open(args.output, 'w', encoding='utf-8', newline='\n') as f:
        f.write(text)
    print('gen_utf8tables: wrote %s (case %d rows; %s)' % (
        args.output, len(pairs), ', '.join('%s %d' % (i, len(r)) for i, r in tables)))


if __name__ == '__main__':
    main()
