"""The web console in a real browser: one headless Chromium (Selenium) for
the suite, against daemons started as the other console tests start them.
Console: `help` typed and answered, output shown as text; Log View: new log
lines appear, coloured by level; Settings: log.level changed in the table
and read back from the daemon; Memory: the daemon's figures and the users'
table; a query that tries to put a script into the page runs nothing. With credentials: page loads with the right ones never
count as failed logins (the browser's first request of each, without
credentials, is only asked for them), a load with wrong ones counts once,
and a kxp login of the same user from the same address goes on working. A
screenshot of each page goes to the build tree's artefacts. Without
Chromium the suite is skipped, unless KX_REQUIRE_CHROMIUM is set (CI sets
it)."""

import os
import socket
import unittest
import urllib.parse

import kxbrowser
import kxclient
from test_debug_console import HOST, Daemon, read_until_nul, wait_until

try:
    from selenium.common.exceptions import NoAlertPresentException, StaleElementReferenceException
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
except ImportError:
    pass  # kxbrowser.missing() says so and the suite is skipped

TITLE = "KXSD Web Debug Tool"

_browser = None


def browser():
    """The suite's one Chromium, started at its first use; the suite is
    skipped without one, unless KX_REQUIRE_CHROMIUM is set."""
    global _browser
    if _browser is None:
        reason = kxbrowser.missing()
        if reason:
            if os.environ.get("KX_REQUIRE_CHROMIUM"):
                raise RuntimeError("KX_REQUIRE_CHROMIUM is set but " + reason)
            raise unittest.SkipTest(reason)
        _browser = kxbrowser.Browser()
    return _browser


def tearDownModule():
    if _browser is not None:
        _browser.close()


class WebConsoleInChromium(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.b = browser()
        cls.d = Daemon()
        cls.base = "http://%s:%d/" % (HOST, cls.d.web)

    @classmethod
    def tearDownClass(cls):
        log = cls.d.stop()
        assert "Sanitizer: " not in log, log

    def by_css(self, css, under=None):
        return (under or self.b.driver).find_elements(By.CSS_SELECTOR, css)

    def shell(self, line):
        """A line on the daemon's debug shell port; its answer."""
        with socket.create_connection((HOST, self.d.dbg), timeout=30) as s:
            s.sendall(line.encode() + b"\0")
            return read_until_nul(s).rstrip(b"\0").decode()

    def alert(self):
        """The text of an open alert (which it closes), else None."""
        try:
            alert = self.b.driver.switch_to.alert
        except NoAlertPresentException:
            return None
        text = alert.text
        alert.accept()
        return text

    def log_level(self):
        """The logger's level as `kxsd -e "show config"` reports it."""
        status, out, err = self.d.e("show config")
        self.assertEqual(status, 0, err)
        return [x.split("=", 1)[1] for x in out.splitlines() if x.startswith("log_level=")]

    def test_console_runs_help(self):
        self.b.open(self.base + "?dp=pconsole")
        self.assertTrue(self.by_css("#pconsole.on"))
        self.assertEqual(self.by_css("#term .in span")[0].text, "kxsd>")
        out = self.b.console_run("help")
        self.assertIn("Print working directory", out)
        self.assertIn("Display this text", out)
        # Output that looks like markup is shown as it is, not made into elements.
        out = self.b.console_run("echo '<b id=kx_b>bold</b><img src=x onerror=window.kx_hit=1>'")
        self.assertIn("<b id=kx_b>bold</b><img src=x onerror=window.kx_hit=1>", out)
        self.assertFalse(self.by_css("#kx_b, #term img"))
        self.b.console_run("pwd")
        # run answers here, its status too when it failed.
        self.assertEqual(self.b.console_run("run echo from_run"), "from_run\n")
        self.assertEqual(self.b.console_run("run false"), "\n[status 1]")
        self.b.shot("web_console_console")
        self.assertIsNone(self.b.driver.execute_script("return window.kx_hit"))

    def test_console_shows_underscores(self):
        # An underscore is drawn below the text's baseline: the typed line and
        # the answer above the next input line must leave room for it, else
        # "log_level" reads "log level". Twelve underscores light up more
        # pixels than twelve blanks, in the typed line and in the answer.
        self.b.open(self.base)
        self.b.console_run("echo " + "_" * 12)
        self.b.console_run("echo " + " " * 12)
        rows = self.by_css("#term .in")
        inputs = [r.find_element(By.TAG_NAME, "input") for r in rows[:2]]
        answers = [r.find_element(By.XPATH, "following-sibling::div[1]") for r in rows[:2]]
        self.assertEqual([a.text.strip() for a in answers], ["_" * 12, ""])
        for name, pair in (("typed line", inputs), ("answer", answers)):
            lit = [kxbrowser.bright_pixels(e.screenshot_as_png) for e in pair]
            self.assertGreaterEqual(lit[0] - lit[1], 12 * 4, "%s: %r pixels lit" % (name, lit))

    def test_log_view_fills(self):
        # Choosing a tab writes it into the page's URL; going back returns.
        self.b.open(self.base + "?dp=psetting")
        self.by_css("#t_plog")[0].click()
        self.assertTrue(self.by_css("#plog.on"))
        self.assertIn("dp=plog", self.b.driver.current_url)
        self.b.driver.back()
        self.b.wait.until(lambda _: self.by_css("#psetting.on"))
        self.b.driver.forward()
        self.b.wait.until(lambda _: self.by_css("#plog.on"))
        # Lines at every level, logged on the daemon's debug shell port.
        self.assertEqual(self.shell("call tlog"), "")

        def line_class(text):
            return self.b.driver.execute_script(
                "var rows = document.querySelectorAll('#log div');"
                "for (var i = 0; i < rows.length; i++)"
                "  if (rows[i].textContent.indexOf(arguments[0]) >= 0) return rows[i].className;"
                "return null;", text)

        self.b.wait.until(lambda _: line_class("log_error"))
        self.assertEqual(line_class("log_error"), "error")
        self.assertEqual(line_class("log_warn"), "warning")
        self.b.shot("web_console_log_view")

    def test_settings_change_log_level(self):
        before = self.log_level()
        self.assertEqual(len(before), 1)
        self.b.open(self.base + "?dp=psetting")
        self.assertTrue(self.by_css("#psetting.on"))
        self.b.wait.until(lambda _: self.by_css("#conf td[title='log.level']"))
        # One row per item of the "config" route, each cell filled: the
        # name, the value, the values it takes and what it does.
        self.assertEqual([th.text for th in self.by_css("#conf th")], ["Setting", "Value", "Values", "Description"])
        rows = self.by_css("#conf tbody tr")
        self.assertEqual([self.by_css("td", r)[0].text for r in rows], ["log.level", "log.ftrace"])
        for r in rows:
            self.assertTrue(all(td.text for td in self.by_css("td", r)), r.text)
        row = self.by_css("#conf td[title='log.level']")[0].find_element(By.XPATH, "..")
        self.assertEqual(self.by_css("td", row)[2].text, "verb, dbg, info, noti, warn, err, crit")
        value = self.by_css("td.val", row)[0]
        shown = self.by_css(".v", value)[0]
        act = self.by_css(".act", value)[0]
        self.assertEqual(shown.text, before[0])
        want = "warn" if before[0] != "warn" else "info"
        refused = []

        def answered(_):
            text = self.alert()
            if text:
                refused.append(text)
            return refused or not self.by_css("button", act)

        try:
            ActionChains(self.b.driver).double_click(value).perform()
            editor = Select(value.find_element(By.TAG_NAME, "select"))
            self.assertIn(want, [o.get_attribute("value") for o in editor.options])
            editor.select_by_value(want)
            # Leaving the editor offers "Save"; the answer takes the button
            # away (a refusal also raises an alert).
            self.by_css("#conf th")[0].click()
            self.by_css("button", act)[0].click()
            self.b.wait.until(answered)
            self.assertEqual(refused, [])
            self.b.shot("web_console_settings")
            self.assertEqual(shown.text, want)
            self.assertEqual(self.log_level(), [want])
        finally:
            self.assertEqual(self.shell("set log.level " + before[0]), "")
        self.assertEqual(self.log_level(), before)

    def test_settings_show_the_level_of_now(self):
        # The level changed after the page loaded (on the debug shell) is
        # the one the Settings tab shows when it is chosen.
        before = self.log_level()[0]
        want = "warn" if before != "warn" else "info"
        self.b.open(self.base + "?dp=pconsole")
        self.b.wait.until(lambda _: self.by_css("#conf td[title='log.level']"))
        try:
            self.assertEqual(self.shell("set log.level " + want), "")
            self.by_css("#t_psetting")[0].click()

            def shown(_):
                cells = self.by_css("#conf td[title='log.level'] + td .v")
                try:
                    return cells and cells[0].text == want
                except StaleElementReferenceException:  # the tab's table was made again meanwhile
                    return False

            self.b.wait.until(shown)
        finally:
            self.assertEqual(self.shell("set log.level " + before), "")

    def test_memory_tab_shows_who_holds_the_memory(self):
        # The daemon's figures beside its limit, and a row for each user
        # (none here: root's empty login counts to no user), as the shell's
        # show users gives them; looked at again while the tab is open.
        shown = self.shell("show users")
        self.assertTrue(shown.startswith("memory: figure="), shown)
        self.b.open(self.base + "?dp=pconsole")
        self.by_css("#t_pmem")[0].click()
        self.assertIn("dp=pmem", self.b.driver.current_url)
        self.b.wait.until(lambda _: self.by_css("#mem_daemon")[0].text.startswith("The daemon holds "))
        daemon = self.by_css("#mem_daemon")[0].text
        self.assertRegex(daemon, r"^The daemon holds [0-9.]+ MiB \(the kernel counts [0-9.]+ MiB, the allocator "
                                 r"[0-9.]+ MiB; users [0-9.]+ MiB, its own [0-9.]+ MiB; held by no account after a "
                                 r"give-back [0-9.]+ MiB\)\. Limit [0-9.]+ MiB \(.+\); "
                                 r"confined users' new work stops at [0-9.]+ MiB, their allocations at [0-9.]+ MiB\.$")
        self.assertEqual([th.text for th in self.by_css("#mem th")],
                         ["User", "Held", "Outside the allocator", "Bound", "Sessions", "Kept", "Threads",
                          "Image children"])
        self.assertEqual([r.text for r in self.by_css("#mem tbody tr")], ["No user's work holds memory."])
        self.b.shot("web_console_memory")

    def test_script_in_the_title_query_runs_nothing(self):
        # The page's own variables win over the query's: the title stays.
        script = "<script>window.kx_hit=1</script>"
        self.b.open(self.base + "?dp=pconsole&title=" + urllib.parse.quote(script))
        self.b.shot("web_console_title_query")
        driver = self.b.driver
        self.assertEqual(driver.title, TITLE)
        self.assertIsNone(driver.execute_script("return window.kx_hit"))
        self.assertEqual(len(self.by_css("script")), 1)
        self.assertNotIn("kx_hit", driver.execute_script("return document.documentElement.outerHTML"))
        self.assertIn("Print working directory", self.b.console_run("help"))


class LoginsInChromium(unittest.TestCase):
    """A daemon with credentials and a login log; two counted failures would
    lock the address."""

    USER, PASSWD = "admin", "adminpw"

    @classmethod
    def setUpClass(cls):
        cls.b = browser()
        cls.d = Daemon(cls.USER, cls.PASSWD, fail_count=2, login_log=True)

    @classmethod
    def tearDownClass(cls):
        log = cls.d.stop()
        assert "ERROR: AddressSanitizer" not in log, log

    def login_lines(self, what):
        """The login log's lines of one kind ("login from", "login failed form")."""
        try:
            with open(self.d.login_path, errors="replace") as f:
                return [x for x in f.read().splitlines() if "\tlogin\t%s " % what in x]
        except FileNotFoundError:
            return []

    def url(self, passwd):
        return "http://%s:%s@%s:%d/?dp=pconsole" % (self.USER, passwd, HOST, self.d.web)

    def test_page_loads_do_not_lock_the_administrator_out(self):
        # Each load: the page, its icon and its requests, each first asked
        # without credentials by the browser; none of them is a failure.
        for i in range(10):
            self.b.open(self.url(self.PASSWD))
            self.assertEqual(self.login_lines("login failed form"), [], "page load %d" % (i + 1))
        self.assertIn("Print working directory", self.b.console_run("help"))
        self.b.shot("web_console_login")
        self.assertEqual(self.login_lines("login failed form"), [])
        # Wrong credentials: the browser is refused, and that is one failure.
        self.b.driver.get(self.url("wrong"))
        self.assertNotIn("token", self.b.driver.page_source)
        self.assertTrue(wait_until(lambda: self.login_lines("login failed form"), 30))
        with kxclient.Connection(HOST, self.d.kxp) as c:
            r = c.login(self.USER, self.PASSWD)
            self.assertEqual(r.errno, 0, r.errno_str)
        failed = self.login_lines("login failed form")
        self.assertEqual(len(failed), 1, failed)
        self.assertIn("\t%s\tlogin\tlogin failed form %s" % (self.USER, HOST), failed[0])

    def test_tabs_work_with_the_login_in_the_address(self):
        # The page's own address then holds user:password@; choosing a tab
        # must not build an address without them (the browser refuses such
        # a history entry, and the tab stays empty).
        self.b.open(self.url(self.PASSWD))
        self.b.visit_tabs()
        self.assertTrue(self.b.driver.current_url.startswith("http://%s:%s@" % (self.USER, self.PASSWD)))
        self.b.driver.back()
        self.b.wait.until(lambda _: self.b.driver.find_elements(By.CSS_SELECTOR, "#psetting.on"))
        self.b.shot("web_console_login_tabs")


class ExitInChromium(unittest.TestCase):
    """exit typed in the Console tab stops the daemon, and the page says so
    instead of offering a new prompt."""

    def test_exit_shows_the_daemon_stopped(self):
        b = browser()
        d = Daemon()
        try:
            b.open("http://%s:%d/?dp=pconsole" % (HOST, d.web))
            rows = b.driver.find_elements(By.CSS_SELECTOR, "#term .in")
            rows[-1].find_element(By.TAG_NAME, "input").send_keys("exit\n")
            b.wait.until(lambda drv: drv.find_elements(By.CSS_SELECTOR, "#term .gone"))
            self.assertIn("kxsd has stopped", b.driver.find_element(By.CSS_SELECTOR, "#term .gone").text)
            self.assertEqual(len(b.driver.find_elements(By.CSS_SELECTOR, "#term .in")), len(rows))
            self.assertEqual(d.wait(60), 0)
            b.shot("web_console_after_exit")
            # The Log View says so too, not an empty box.
            b.driver.find_element(By.CSS_SELECTOR, "#t_plog").click()
            b.wait.until(lambda drv: drv.find_elements(By.CSS_SELECTOR, "#log .gone"))
            self.assertIn("kxsd has stopped", b.driver.find_element(By.CSS_SELECTOR, "#log .gone").text)
        finally:
            log = d.stop()
        self.assertNotIn("Sanitizer: ", log)


if __name__ == "__main__":
    unittest.main()
