"""The line editor on a pseudo-terminal, through the driver LINE_DRIVER: keys
as byte sequences to accepted lines, what the terminal receives for cursor
moves, history browsing and search, completion, paging, the control keys and
the terminal's settings afterwards; the plain read without an editing
terminal; and, on the daemon's own console (KXSD), log lines written over
the prompt."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from lineterm import DRIVER, ESC, PROMPT, Pty, prompt_of, restored, sig_cont, wait_path, wait_stopped

PATTERN = prompt_of(b"Input Patterns <F1> help: ")
ID = prompt_of(b"Input history id: ")

CTRL = {c: bytes([ord(c) & 0x1f]) for c in "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}
UP, DOWN, RIGHT, LEFT = b"\x1b[A", b"\x1b[B", b"\x1b[C", b"\x1b[D"
HOME, END, INSERT, DELETE, PGUP, PGDN = b"\x1b[H", b"\x1b[F", b"\x1b[2~", b"\x1b[3~", b"\x1b[5~", b"\x1b[6~"
F1, F2, F3, F4 = b"\x1bOP", b"\x1bOQ", b"\x1bOR", b"\x1bOS"
BS = b"\x7f"
ENTER = b"\r"


def alt(key):
    """The Alt form of a key as ESC and the key."""
    return ESC + key


class PtyTest(unittest.TestCase):
    def start(self, *args, **kw):
        t = Pty(*args, **kw)
        self.addCleanup(t.close)
        return t


class KeyTable(PtyTest):
    """Every binding and its forms, each from an empty line."""

    CASES = [
        ("printable bytes", b"abc", "abc"),
        ("Enter as Ctrl-J", b"abc\n", None),
        ("Ctrl-A", b"abc" + CTRL["A"] + b"X", "Xabc"),
        ("Home", b"abc" + HOME + b"X", "Xabc"),
        ("Home as ESC [ 1 ~", b"abc\x1b[1~X", "Xabc"),
        ("Ctrl-E", b"abc" + CTRL["A"] + CTRL["E"] + b"X", "abcX"),
        ("End", b"abc" + HOME + END + b"X", "abcX"),
        ("End as ESC [ 4 ~", b"abc" + HOME + b"\x1b[4~X", "abcX"),
        ("Ctrl-B", b"abc" + CTRL["B"] + b"X", "abXc"),
        ("Left", b"abc" + LEFT + LEFT + b"X", "aXbc"),
        ("Ctrl-F", b"abc" + CTRL["A"] + CTRL["F"] + b"X", "aXbc"),
        ("Right", b"abc" + HOME + RIGHT + RIGHT + b"X", "abXc"),
        ("Right at the end", b"ab" + RIGHT + b"X", "abX"),
        ("Left at the start", LEFT + b"ab", "ab"),
        ("Alt-b", b"foo bar.baz" + alt(b"b") + b"X", "foo bar.Xbaz"),
        ("Alt-B", b"foo bar.baz" + alt(b"B") + alt(b"B") + b"X", "foo Xbar.baz"),
        ("Ctrl-Left", b"foo bar.baz\x1b[1;5D\x1b[1;5DX", "foo Xbar.baz"),
        ("Alt-Left", b"foo bar.baz\x1b[1;3DX", "foo bar.Xbaz"),
        ("ESC Left", b"foo bar.baz" + ESC + LEFT + b"X", "foo bar.Xbaz"),
        ("Ctrl-Left as ESC O D", b"foo bar\x1bODX", "foo Xbar"),
        ("Alt-f", b"foo bar.baz" + HOME + alt(b"f") + b"X", "fooX bar.baz"),
        ("Alt-F twice", b"foo bar.baz" + HOME + alt(b"F") + alt(b"F") + b"X", "foo barX.baz"),
        ("Ctrl-Right", b"..foo bar" + HOME + b"\x1b[1;5CX", "..fooX bar"),
        ("Alt-Right", b"foo bar" + HOME + b"\x1b[1;3C\x1b[1;3CX", "foo barX"),
        ("ESC Right", b"foo bar" + HOME + ESC + RIGHT + b"X", "fooX bar"),
        ("Backspace", b"abc" + BS, "ab"),
        ("Ctrl-H", b"abc" + CTRL["H"] + CTRL["H"], "a"),
        ("Backspace at the start", b"abc" + HOME + BS, "abc"),
        ("Delete", b"abc" + HOME + DELETE, "bc"),
        ("Ctrl-D in a line", b"abc" + HOME + RIGHT + CTRL["D"], "ac"),
        ("Delete at the end", b"abc" + DELETE, "abc"),
        ("Alt-U", b"foo bar" + HOME + alt(b"u") + b"X", "FOOX bar"),
        ("Alt-U over delimiters", b"foo, bar" + HOME + alt(b"f") + alt(b"U"), "foo, BAR"),
        ("Alt-L", b"FOO BAR" + HOME + alt(b"l") + b"X", "fooX BAR"),
        ("Alt-C", b"foo bar" + HOME + alt(b"c") + alt(b"c") + b"X", "Foo BarX"),
        ("Alt-C keeps the rest", b"  fOO" + HOME + alt(b"C"), "  FOO"),
        ("Alt-backslash", b"a   b" + LEFT + alt(b"\\") + b"X", "aXb"),
        ("Alt-backslash among blanks", b"a   b" + LEFT + LEFT + alt(b"\\"), "ab"),
        ("Ctrl-T under the cursor", b"abc" + LEFT + CTRL["T"], "acb"),
        ("Ctrl-T at the end", b"abc" + CTRL["T"], "acb"),
        ("Ctrl-T beside a blank", b"a c" + LEFT + CTRL["T"], "a c"),
        ("Ctrl-T before a delimiter", b"ab.c" + LEFT + LEFT + CTRL["T"], "ba.c"),
        ("Ctrl-K", b"hello world" + HOME + alt(b"f") + CTRL["K"], "hello"),
        ("Ctrl-End", b"hello world" + HOME + alt(b"f") + b"\x1b[1;5F", "hello"),
        ("Alt-End", b"hello world" + HOME + alt(b"f") + b"\x1b[1;3F", "hello"),
        ("ESC End", b"hello world" + HOME + alt(b"f") + ESC + END, "hello"),
        ("Ctrl-U", b"hello world" + alt(b"b") + CTRL["U"], "world"),
        ("Ctrl-Home", b"hello world" + alt(b"b") + b"\x1b[1;5H", "world"),
        ("Alt-Home", b"hello world" + alt(b"b") + b"\x1b[1;3H", "world"),
        ("ESC Home", b"hello world" + alt(b"b") + ESC + HOME, "world"),
        ("Ctrl-X then Ctrl-Y", b"hello" + CTRL["X"] + CTRL["Y"], "hello"),
        ("Ctrl-X then Ctrl-V twice", b"ab" + CTRL["X"] + CTRL["V"] + CTRL["V"], "abab"),
        ("Ctrl-K then Insert", b"hello world" + alt(b"b") + CTRL["K"] + HOME + INSERT, "worldhello"),
        ("Alt-Backspace", b"foo bar.baz" + alt(BS), "foo bar."),
        ("ESC Ctrl-H", b"foo bar.baz" + ESC + CTRL["H"] + b"X", "foo bar.X"),
        ("ESC ESC Backspace", b"foo bar.baz" + ESC + ESC + BS + ESC + ESC + BS + b"X", "foo X"),
        ("Ctrl-_", b"foo bar.baz..\x1f", "foo bar."),
        ("Ctrl-W", b"foo bar.baz" + CTRL["W"] + b"X", "foo X"),
        ("Ctrl-W over blanks", b"foo bar  " + CTRL["W"] + b"X", "foo X"),
        ("Alt-D", b"foo bar.baz" + HOME + alt(b"d"), " bar.baz"),
        ("Alt-D over delimiters", b"foo bar.baz" + HOME + alt(b"f") + alt(b"D"), "foo.baz"),
        ("Alt-Delete", b"foo bar" + HOME + b"\x1b[3;3~", " bar"),
        ("Ctrl-Delete", b"foo bar" + HOME + b"\x1b[3;5~", " bar"),
        ("ESC Delete", b"foo bar" + HOME + ESC + DELETE, " bar"),
        ("the cut text pastes back", b"foo bar" + alt(BS) + CTRL["Y"] + CTRL["Y"], "foo barbar"),
        ("Alt-R", b"abc" + alt(b"r") + b"X", "X"),
        ("one final blank goes", b"abc ", "abc"),
        ("only one", b"abc  ", "abc "),
        ("unknown sequences", b"a\x1b[20~\x1b[1;2A\x1b[5;9~\x1bO5b", "ab"),
        ("bytes past ASCII", "aéb€".encode(), "ab"),
        ("control keys without meaning", b"a\x00\x0f\x11\x1cb", "ab"),
        ("row moves on one row", b"ab\x1b[1;5A\x1b[1;3BX", "abX"),
    ]

    def test_keys_to_lines(self):
        t = self.start()
        for name, keys, expect in self.CASES:
            with self.subTest(name):
                ending = b"" if keys.endswith(b"\n") else ENTER
                got = t.line(keys + ending)
                self.assertEqual(got, expect if expect is not None else keys.decode().strip())

    def test_a_full_line_takes_no_more(self):
        t = self.start("-s", "8")
        self.assertEqual(t.line(b"abcdefghij\r"), "abcdefg")
        # A paste that does not fit is left out.
        self.assertEqual(t.line(b"abcde" + CTRL["U"] + b"xyz" + CTRL["Y"] + BS + CTRL["Y"] + b"\r"), "xyabcde")

    def test_moves_are_relative_and_text_is_redrawn(self):
        t = self.start()
        t.prompt()
        t.send(b"abc")
        t.wait_for(b"abc")
        t.send(CTRL["A"])
        self.assertEqual(t.since(b"\x1b[3D"), b"\x1b[3D")
        t.send(RIGHT)
        self.assertEqual(t.since(b"\x1b[1C"), b"\x1b[1C")
        t.send(b"X")
        self.assertEqual(t.since(b"\x1b[2D"), b"\r" + PROMPT + b"aXbc\x1b[2D")
        t.send(END + BS)
        self.assertEqual(t.since(b"\x1b[1D"), b"\x1b[2C\r" + PROMPT + b"aXb \x1b[1D")
        t.send(ENTER)
        self.assertEqual(t.since(b">>\r\n"), b" \b\r\n<<aXb>>\r\n")


class Wrapped(PtyTest):
    """A line longer than the terminal's 20 columns, after a 5-byte prompt."""

    def test_row_moves(self):
        t = self.start(cols=20)
        line = b"abcdefghijklmnopqrstuvwxyz0123"  # 30 bytes: cells 5 to 34
        cases = [
            # Up at the end of the text is history (none here), then a row up.
            ("Up from inside", LEFT + UP + b"X", line[:9] + b"X" + line[9:]),
            ("Ctrl-Up at the end", b"\x1b[1;5AX", line[:10] + b"X" + line[10:]),
            # On the first row Up takes the previous line (the case before).
            ("Up on the first row", LEFT + UP + UP + b"X", line[:10] + b"X" + line[10:] + b"X"),
            ("Up into the prompt's row", HOME + RIGHT * 18 + UP + b"X", b"X" + line),
            ("Down", HOME + DOWN + b"X", line[:20] + b"X" + line[20:]),
            ("Down past the end", HOME + RIGHT * 14 + DOWN + b"X", line + b"X"),
            ("Alt-Down", HOME + b"\x1b[1;3BX", line[:20] + b"X" + line[20:]),
            ("ESC Up", LEFT + ESC + UP + b"X", line[:9] + b"X" + line[9:]),
        ]
        for name, keys, expect in cases:
            with self.subTest(name):
                self.assertEqual(t.line(line + keys + ENTER), expect.decode())

    def test_text_at_the_margin_and_redraws(self):
        t = self.start(cols=10)
        t.prompt()
        # Prompt and text fill the row exactly: a newline follows the text.
        t.send(b"abcde")
        self.assertTrue(t.since(b"abcde\r\n").endswith(b"abcde\r\n"))
        # One byte less: the redraw overwrites the old last cell with a blank,
        # goes on to the next row where it ended and returns to the end.
        t.send(BS)
        self.assertEqual(t.since(b"\x1b[1A\x1b[9C"), b"\x1b[1A\r" + PROMPT + b"abcd \r\n\x1b[1A\x1b[9C")
        t.send(b"fghijklmnop\r")
        self.assertEqual(t.result(), "abcdfghijklmnop")

    def test_a_resize_redraws_at_the_new_width(self):
        t = self.start(cols=20)
        t.prompt()
        t.send(b"a" * 30)
        # Every key drawn (each redraws the line; only the last shows all
        # 30): the editor waits for the next key when the resize comes, so
        # the redraws below follow from the whole line.
        t.wait_for(PROMPT + b"a" * 30)
        t.resize(10, 24)
        t.send(CTRL["A"])
        # The cursor was on cell 35: three rows of 10 up, the text, the rest
        # of the screen cleared, the text again, then the move to the start.
        redraw = b"\x1b[3A\r" + PROMPT + b"a" * 30
        expect = redraw + b"\x1b[J" + redraw + b"\x1b[3A"
        t.wait_for(expect)
        t.send(b"\x1b[1;5BX\r")
        self.assertEqual(t.result(), "a" * 10 + "X" + "a" * 20)


class History(PtyTest):
    def test_repeats_and_history_are_not_added(self):
        t = self.start()
        for line in (b"one", b"one", b"history", b"two", b""):
            self.assertEqual(t.line(line + ENTER), line.decode())
        t.prompt()
        t.send(F2)
        self.assertEqual(t.since(PROMPT), b" \b\r\n   1  one\r\n   2  two\r\n\r" + PROMPT)
        self.assertEqual(t.finish(CTRL["P"] + CTRL["P"] + CTRL["P"] + ENTER), "one")
        self.assertEqual(t.line(UP + ENTER), "one")

    def test_browsing_keeps_the_typed_line(self):
        t = self.start()
        for line in (b"one", b"two"):
            t.line(line + ENTER)
        self.assertEqual(t.line(b"xy" + UP + UP + DOWN + b"!" + ENTER), "two!")
        self.assertEqual(t.line(b"xy" + UP + UP + DOWN + DOWN + ENTER), "xy")
        self.assertEqual(t.line(b"xy" + CTRL["P"] + CTRL["N"] + CTRL["N"] + ENTER), "xy")
        self.assertEqual(t.line(b"xy" + UP + PGDN + b"z" + ENTER), "xyz")

    def test_page_up_after_300_lines_gives_the_45th(self):
        t = self.start()
        t.prompt()
        t.send(b"".join(b"line%d\r" % i for i in range(1, 301)))
        t.wait_for(b"<<line300>>\r\n")
        self.assertEqual(t.line(b"typed" + PGUP + ENTER), "line45")
        # Line 45 was accepted again and is now the newest of the 256.
        self.assertEqual(t.line(alt(b"<") + ENTER), "line46")
        self.assertEqual(t.line(b"typed" + alt(b"<") + CTRL["P"] + alt(b">") + ENTER), "typed")

    def test_f3_clears_after_y(self):
        t = self.start()
        t.line(b"one\r")
        t.prompt()
        t.send(F3 + b"n")
        t.wait_for(b"!!! Confirm to clear history [y]: ")
        self.assertEqual(t.line(UP + ENTER), "one")
        t.prompt()
        t.send(F3 + b"y")
        t.wait_for(b"History are cleared!")
        self.assertEqual(t.line(b"x" + UP + CTRL["P"] + ENTER), "x")

    def test_a_line_longer_than_a_slot_is_not_kept(self):
        t = self.start()
        t.line(b"short\r")
        self.assertEqual(len(t.line(b"y" * 4100 + ENTER)), 4100)
        self.assertEqual(t.line(UP + ENTER), "short")


class Search(PtyTest):
    LINES = [b"select a from t", b"select b from t order by b", b"update t set a=1", b"SELECT c FROM u"]

    def searcher(self, **kw):
        t = self.start(**kw)
        for line in self.LINES:
            t.line(line + ENTER)
        return t

    def test_patterns(self):
        t = self.searcher()
        cases = [
            # keys after Ctrl-R, the listing, the id typed, the line taken
            ("an excluding word", b'select -order\r', [b"select a from t", b"SELECT c FROM u"], b"2\r",
             "SELECT c FROM u"),
            ("one match offers 1", b"update\r", [b"update t set a=1"], b"\r", "update t set a=1"),
            ("a quoted word with a blank", b'"from t" -"order by"\r', [b"select a from t"], b"\r",
             "select a from t"),
            ("case does not matter", b"FROM U\r", [b"SELECT c FROM u"], b"\r", "SELECT c FROM u"),
        ]
        for name, pattern, listed, answer, taken in cases:
            with self.subTest(name):
                t.prompt()
                t.send(b"typed" + CTRL["R"])
                t.wait_for(PATTERN)
                t.send(pattern)
                shown = t.since(ID)
                expect = b"".join(b"%4d  %s\r\n" % (i + 1, line) for i, line in enumerate(listed))
                self.assertIn(b" \b\r\n" + expect + b"\r" + ID, shown)
                if len(listed) == 1:
                    t.wait_for(b"1")
                t.send(answer)
                t.wait_for(PROMPT + taken.encode())
                self.assertEqual(t.finish(ENTER), taken)

    def test_the_saved_line_comes_back(self):
        t = self.searcher()
        cases = [
            ("no match", b"nothing\r", b""),
            ("a cancelled pattern", b"sel" + CTRL["G"], b""),
            ("an empty answer of two matches", b"select\r", b"\r"),
            ("an id out of range", b"select\r", b"5\r"),
            ("an id of zero", b"select\r", b"0\r"),
            ("not a number", b"select\r", b"x\r"),
            ("a cancelled id", b"select\r", CTRL["G"]),
        ]
        for name, pattern, answer in cases:
            with self.subTest(name):
                t.prompt()
                t.send(b"typed" + CTRL["S"])
                t.wait_for(PATTERN)
                t.send(pattern)
                if answer:
                    t.wait_for(ID)
                    t.send(answer)
                if answer[:1].isdigit() or answer[:1] == b"x":
                    t.wait_for(b"Invalid history id: " + answer[:-1] + b"\r\n")
                t.wait_for(PROMPT + b"typed")
                self.assertEqual(t.finish(ENTER), "typed")

    def test_f4_searches_for_the_line_and_the_pattern_pastes(self):
        t = self.searcher()
        t.prompt()
        t.send(b"update" + F4)
        t.wait_for(PATTERN + b"update")
        t.send(ENTER)
        t.wait_for(ID + b"1")
        t.send(ENTER)
        t.wait_for(PROMPT + b"update t set a=1")
        self.assertEqual(t.finish(ENTER), "update t set a=1")
        self.assertEqual(t.line(CTRL["Y"] + ENTER), "update")

    def test_search_help_and_no_history_keys_in_the_pattern(self):
        t = self.searcher()
        t.prompt()
        t.send(CTRL["R"])
        t.wait_for(PATTERN)
        t.send(F1)
        t.wait_for(b"Patterns are separated by ' ', patter match is case insensitive:\r\n")
        t.wait_for(b"         and excluding \"order by\" or 'limit'\r\n")
        # Up, Tab and Ctrl-R change nothing in the pattern read.
        t.send(b"upd" + UP + b"\t" + CTRL["R"] + PGUP + b"ate\r")
        t.wait_for(b"   1  update t set a=1\r\n")
        t.send(ENTER)
        t.wait_for(PROMPT + b"update t set a=1")
        self.assertEqual(t.finish(ENTER), "update t set a=1")


class Completion(PtyTest):
    def test_lines(self):
        t = self.start()
        cases = [
            ("sh completes to show", b"sh\t", "show"),
            ("a show item", b"show i\t", "show info"),
            ("a set item", b"set log.l\t", "set log.level"),
            ("a set value", b"set log.level d\t", "set log.level dbg"),
            ("a call item", b"call tl\t", "call tlog"),
            ("without regard to case", b"SH\t", "show"),
            ("not at the end of the line", b"sh" + LEFT + b"\t", "sh"),
            ("nothing to offer", b"pwd \t", "pwd"),
        ]
        for name, keys, expect in cases:
            with self.subTest(name):
                self.assertEqual(t.line(keys + ENTER), expect)

    def test_one_candidate_lists_nothing(self):
        t = self.start()
        t.prompt()
        t.send(b"sh\t")
        shown = t.since(b"show ")
        self.assertTrue(shown.endswith(b"\r" + PROMPT + b"show "), shown)
        self.assertNotIn(b"Show the status", shown)
        t.send(ENTER)
        self.assertEqual(t.since(b">>\r\n"), b" \b\r\n<<show>>\r\n")

    def test_set_log_completes_the_prefix_and_lists_both(self):
        t = self.start()
        t.prompt()
        t.send(b"set log\t")
        t.wait_for(PROMPT + b"set log.")
        listing = t.since(PROMPT + b"set log.")
        self.assertIn(b"log.level", listing)
        self.assertIn(b"log.ftrace", listing)
        self.assertEqual(t.finish(b"f\t\r"), "set log.ftrace")

    def test_listings(self):
        t = self.start(cols=40)
        item = b"\x1b[m\x1b[95m%s\x1b[m"
        cases = [
            ("show items in columns", b"show \t",
             (item % b"info") + b"      " + (item % b"memory") + b"    " + (item % b"llog"), "show"),
            ("Alt-= lists without changing", b"sh" + alt(b"="),
             b"\x1b[m\x1b[93mshow\x1b[m \x1b[m\x1b[36mShow the status of the program\x1b[m", "sh"),
            ("Alt-? too", b"show i" + alt(b"?"), item % b"info", "show i"),
            ("a hint", b"hintcmd \t", b"Please input: \x1b[m\x1b[92ma number of seconds\x1b[m\r\n", "hintcmd"),
            ("help texts", b"helpcmd \t", b"one   the first\r\nthree the third\r\n", "helpcmd"),
            ("commands with help", b"\t", b"\x1b[m\x1b[93mslowcmd\x1b[m ", ""),
        ]
        for name, keys, listed, expect in cases:
            with self.subTest(name):
                t.prompt()
                t.send(keys)
                t.wait_for(listed)
                t.wait_for(PROMPT)
                self.assertEqual(t.finish(ENTER), expect)

    def test_no_color_leaves_prompt_and_listings_plain(self):
        # The no-color.org rule: NO_COLOR set and not empty.
        for value, coloured in ((None, True), ("", True), ("1", False)):
            with self.subTest(NO_COLOR=value):
                t = self.start(env={} if value is None else {"NO_COLOR": value})
                first = t.since(b"kxsd>")
                self.assertEqual(first.endswith(PROMPT[:-3]), coloured, first)
                t.send(b"show \t")
                listing = t.since(b"llog")
                self.assertEqual(b"\x1b[95m" in listing, coloured, listing)
                t.wait_for(b"kxsd>" if not coloured else PROMPT)
                self.assertEqual(t.finish(ENTER), "show")
                if not coloured:
                    self.assertNotIn(b"\x1b[m", t.output())

    def test_columns_fit_the_width(self):
        t = self.start(cols=40)
        t.prompt()
        t.send(b"many \t")
        t.wait_for(PROMPT + b"many w")
        shown = t.since(PROMPT + b"many w")
        rows = [r for r in shown.split(b"\r\n") if r.startswith(b"w")]
        self.assertEqual(rows[0], b"w01    w02    w03    w04    w05    w06")
        self.assertEqual(rows[-1], b"w37    w38    w39    w40    ")
        self.assertEqual(len(rows), 7)
        self.assertTrue(all(len(r) < 40 for r in rows))
        self.assertEqual(t.finish(ENTER), "many w")

    def test_without_a_callback_tab_does_nothing(self):
        t = self.start("-C")
        self.assertEqual(t.line(b"sh\t\r"), "sh")

    def test_keys_during_a_slow_completion_reach_the_editor_unechoed(self):
        # The keys are typed once the completion has begun, and it ends
        # only after them (the driver's gate).
        folder = tempfile.mkdtemp(prefix="kx_line_gate_")
        self.addCleanup(shutil.rmtree, folder, True)
        gate = os.path.join(folder, "gate")
        t = self.start(env={"LINE_DRIVER_GATE": gate})
        t.prompt()
        t.send(b"slowcmd \t")
        self.assertTrue(wait_path(gate + ".in"), "the completion did not begin")
        t.send(b"xyz" + BS + CTRL["U"] + b"q" + CTRL["Y"] + ENTER)
        open(gate + ".go", "w").close()
        shown = t.since(b">>\r\n")
        listing = shown.index(b"alpine")
        self.assertNotIn(b"xyz", shown[:listing])
        self.assertNotIn(b"^U", shown)
        self.assertTrue(shown.endswith(b"<<qslowcmd alpxy>>\r\n"), shown)


class Paging(PtyTest):
    MORE = b"*** Press <Space> or <Enter> to continue . . ."
    ERASE = b"\b" * 46 + b" " * 46 + b"\b" * 46

    def test_history_pages(self):
        t = self.start(rows=10)
        for i in range(1, 21):
            t.line(b"line%d\r" % i)
        t.prompt()
        t.send(F2)
        first = t.since(self.MORE)
        self.assertIn(b"   9  line9\r\n" + self.MORE, first)
        self.assertNotIn(b"line10", first)
        t.send(b" ")
        second = t.since(self.MORE)
        self.assertTrue(second.startswith(self.ERASE + b"  10  line10\r\n"), second)
        t.send(b"q")
        rest = t.since(PROMPT)
        self.assertEqual(rest, self.ERASE + b"\r" + PROMPT)
        self.assertEqual(t.finish(ENTER), "")

    def test_key_help_pages_and_enter_goes_on(self):
        t = self.start(rows=24)
        t.prompt()
        t.send(F1)
        first = t.since(self.MORE)
        self.assertIn(b"| Misc Commands", first)
        self.assertIn(b"| F1                           | Show this help", first)
        t.send(b"\r")
        t.wait_for(self.MORE)
        t.send(b" ")
        t.wait_for(b"| Ctrl-Z                       | Suspend the program")
        t.wait_for(b"Alt-key: also ESC then the key")
        self.assertEqual(t.line(b"ok\r"), "ok")


class ControlKeys(PtyTest):
    def test_ctrl_g_cancels(self):
        t = self.start()
        self.assertEqual(t.line(b"abc" + CTRL["G"]), "none 11")
        self.assertEqual(t.line(b"def\r"), "def")

    def test_ctrl_d_on_an_empty_line_ends_the_input(self):
        t = self.start()
        t.prompt()
        t.send(CTRL["D"])
        self.assertTrue(t.result().startswith("none"))
        self.assertEqual(t.wait(), 0)
        self.assertTrue(restored(t.stty()))

    def test_ctrl_c_ends_with_status_1_and_restores(self):
        t = self.start()
        t.prompt()
        self.assertFalse(restored(t.stty()))  # raw while the prompt waits
        t.send(b"abc" + CTRL["C"])
        self.assertEqual(t.wait(), 1)
        self.assertTrue(restored(t.stty()), t.stty())

    def test_ctrl_c_with_a_hook_ends_the_read_and_restores(self):
        # The program's hook runs (and asks for the stop); the read ends, a
        # nested read of the search with it; the terminal is restored.
        for name, keys, shown in (("a typed line", b"abc", PROMPT + b"abc"),
                                  ("the search's pattern", b"abc" + CTRL["R"], PATTERN),
                                  ("the search's id", b"abc" + CTRL["R"] + ENTER, ID)):
            with self.subTest(name):
                t = self.start("-i")
                t.line(b"abc\r")
                t.prompt()
                t.send(keys)
                t.wait_for(shown)
                t.send(CTRL["C"])
                self.assertEqual(t.result(), "interrupted")
                self.assertTrue(t.result().startswith("none"))
                self.assertEqual(t.wait(), 0)
                self.assertTrue(restored(t.stty()), t.stty())

    def test_a_stop_ends_the_read_and_restores(self):
        t = self.start()
        t.prompt()
        t.send(b"abc")
        t.wait_for(b"abc")
        t.proc.send_signal(signal.SIGTERM)
        self.assertTrue(t.result().startswith("none"))
        self.assertEqual(t.wait(), 0)
        self.assertTrue(restored(t.stty()))

    def test_ctrl_z_stops_restored_and_redraws_on_continue(self):
        t = self.start()
        t.prompt()
        t.send(b"abc" + CTRL["Z"])
        status = wait_stopped(t.proc.pid)
        self.assertTrue(os.WIFSTOPPED(status))
        self.assertTrue(restored(t.stty()))
        sig_cont(t.proc.pid)
        t.wait_for(PROMPT + b"abc")
        t.send(b"d\r")
        self.assertEqual(t.result(), "abcd")

    def test_ctrl_l_clears_and_redraws(self):
        t = self.start()
        t.prompt()
        t.send(b"abc")
        t.wait_for(PROMPT + b"abc")
        t.send(CTRL["L"])
        t.wait_for(b"\x1b[2J")
        t.wait_for(PROMPT + b"abc")
        self.assertEqual(t.finish(ENTER), "abc")

    def test_ctrl_caret_shows_key_bytes_until_ctrl_c(self):
        t = self.start()
        t.prompt()
        t.send(b"ab\x1e")
        t.wait_for(b"Enter keyboard debug mode, <Ctrl-C> to exit debug\r\n")
        t.send(b"a\x01\x1b" + CTRL["C"])
        self.assertEqual(t.since(PROMPT), b" 97 0x61 (a)\r\n  1 0x01 ( )\r\n 27 0x1b ( )\r\n\r" + PROMPT)
        self.assertEqual(t.finish(b"c\r"), "abc")


class DaemonConsole(unittest.TestCase):
    """The daemon's console (KXSD): a line logged while the prompt waits
    takes the prompt and the half-typed line away and draws them again
    after it, as readline does; the typed line goes on from there."""

    def test_a_log_line_brings_the_prompt_and_the_typed_line_back(self):
        folder = tempfile.mkdtemp(prefix="kxsd_console_")
        self.addCleanup(shutil.rmtree, folder, True)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        conf = os.path.join(folder, "kxsd.ini")
        with open(conf, "w") as f:
            f.write("[kxsd]\nkxp_server_port=%d\nkxp_server_addr=127.0.0.1\nkxps_server_port=0\n"
                    "user=admin\npasswd=adminpw\n" % port)
        os.chmod(conf, 0o600)
        t = Pty("-q", "-c", conf, "-l", "verb", exe=os.environ["KXSD"])
        self.addCleanup(t.close)
        t.wait_for(b"Type `help`")
        t.wait_for(PROMPT)
        t.send(b"echo hal")
        t.wait_for(b"echo hal")
        # A connection makes the daemon log a verbose line while the prompt waits.
        socket.create_connection(("127.0.0.1", port), timeout=30).close()
        logged = t.since(re.compile(rb"ip=\[127\.0\.0\.1\]==>\r\n"))
        self.assertIn(b"\r\x1b[J", logged)  # the prompt row cleared first
        self.assertNotIn(b"kxsd>", logged.split(b"\r\x1b[J")[-1])
        t.wait_for(PROMPT + b"echo hal")
        t.send(b"f\r")
        # Its output, on a line of its own (after the verbose lines of the run).
        t.wait_for(re.compile(rb"(?:\r\n|\x1b\[0m)half\r"))
        t.send(b"exit\r")
        self.assertEqual(t.wait(), 0)


class PlainRead(unittest.TestCase):
    def test_plain_terminals_show_no_prompt(self):
        for term in ("dumb", "cons25", "EMACS"):
            with self.subTest(term):
                t = Pty(term=term)
                self.addCleanup(t.close)
                t.send(b"abc\n")
                self.assertEqual(t.result(), "abc")
                self.assertNotIn(b"kxsd>", t.output())
                self.assertNotIn(ESC, t.output())

    def test_without_term_the_editor_runs(self):
        t = Pty(term=None)
        self.addCleanup(t.close)
        self.assertEqual(t.line(b"ab" + LEFT + b"X\r"), "aXb")

    def test_input_that_is_not_a_terminal(self):
        data = b"abc\r\n" + b"x" * 9000 + b"\n" + b"d\x1b[De\n" + b"last"
        p = subprocess.run([DRIVER], input=data, capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0)
        self.assertTrue(p.stdout.startswith(b"<<abc>>\n<<>>\n<<d\x1b[De>>\n<<last>>\n<<none "), p.stdout)
        self.assertIn(b"error: line too long\n", p.stderr)


if __name__ == "__main__":
    unittest.main()
