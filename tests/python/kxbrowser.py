"""Headless Chromium driven through Selenium (Debian chromium,
chromium-driver and python3-selenium) for the web console: one browser per
suite, the Console tab typed into like a person would, screenshots kept as
build artefacts."""

import os
import shutil
import struct
import tempfile
import zlib

TIMEOUT = 60
BROWSERS = ("chromium", "chromium-browser")
DRIVER = "chromedriver"


def missing():
    """None when a headless Chromium can be driven here, else the reason."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed"
    if not any(shutil.which(b) for b in BROWSERS):
        return "no Chromium on this machine (%s)" % ", ".join(BROWSERS)
    if not shutil.which(DRIVER):
        return "no %s on this machine (Debian chromium-driver)" % DRIVER
    return None


def artefacts_dir():
    """Where screenshots go: $KX_ARTEFACTS (the build tree's artefacts
    folder under CTest), else a folder in the temporary directory."""
    path = os.environ.get("KX_ARTEFACTS") or os.path.join(tempfile.gettempdir(), "kxsd_artefacts")
    os.makedirs(path, exist_ok=True)
    return path


def bright_pixels(png, level=128):
    """The number of pixels of an 8-bit RGB or RGBA PNG (what Chromium's
    screenshots are) with a colour channel above level."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at, data, head = 8, b"", None
    while at < len(png):
        size, kind = struct.unpack(">I4s", png[at:at + 8])
        body = png[at + 8:at + 8 + size]
        at += 12 + size
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            data += body
    width, height, depth, colour, _, _, interlace = head
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("PNG of depth %d, colour type %d, interlace %d" % (depth, colour, interlace))
    px = 3 if colour == 2 else 4
    raw, stride, count = zlib.decompress(data), width * px, 0
    prev = bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - px] if x >= px else 0
            b = prev[x]
            c = prev[x - px] if x >= px else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        count += sum(1 for x in range(0, stride, px) if max(line[x:x + 3]) > level)
        prev = line
    return count


class Browser:
    """One headless Chromium. --no-sandbox since CI runs as root."""

    def __init__(self, timeout=TIMEOUT):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.support.ui import WebDriverWait

        opts = webdriver.ChromeOptions()
        opts.binary_location = next(shutil.which(b) for b in BROWSERS if shutil.which(b))
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--no-proxy-server", "--no-first-run", "--disable-extensions", "--window-size=1200,800"):
            opts.add_argument(arg)
        self.driver = webdriver.Chrome(service=Service(shutil.which(DRIVER)), options=opts)
        self.driver.set_page_load_timeout(timeout)
        self.wait = WebDriverWait(self.driver, timeout)

    def open(self, url):
        """Loads the page and waits until its script has drawn the Console's
        first input line."""
        from selenium.webdriver.common.by import By

        self.driver.get(url)
        self.wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#term .in input"))

    def console_run(self, line):
        """Types a line into the Console tab and presses Enter; waits for the
        next input line and gives the text shown between the two."""
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys

        rows = self.driver.find_elements(By.CSS_SELECTOR, "#term .in")
        rows[-1].find_element(By.TAG_NAME, "input").send_keys(line + Keys.ENTER)
        self.wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#term .in")) > len(rows))
        return self.driver.execute_script(
            "var rows = document.querySelectorAll('#term .in');"
            "var out = [];"
            "for (var n = rows[rows.length - 1].previousElementSibling; n && !n.classList.contains('in');"
            "     n = n.previousElementSibling) out.unshift(n.textContent);"
            "return out.join('\\n');")

    def visit_tabs(self):
        """Chooses Log View, Settings and then Memory, as a person would, and
        waits until each shows its content (log lines; setting rows; rows of
        users) and the page's
        address names the tab; the browser's own errors on the way (a failed
        script) are raised."""
        from selenium.webdriver.common.by import By

        self.driver.get_log("browser")  # what came before is not this visit's
        for tab, content in (("plog", "#log div"), ("psetting", "#conf tbody tr"), ("pmem", "#mem tbody tr")):
            self.driver.find_element(By.CSS_SELECTOR, "#t_" + tab).click()
            self.wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#%s.on" % tab))
            self.wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, content))
            if "dp=" + tab not in self.driver.current_url:
                raise AssertionError("the address %s does not name the tab %s" % (self.driver.current_url, tab))
        errors = [e["message"] for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        if errors:
            raise AssertionError("the page's script failed: %s" % errors)

    def shot(self, name):
        """Saves a screenshot of the window as <artefacts>/<name>.png."""
        path = os.path.join(artefacts_dir(), name + ".png")
        if not self.driver.save_screenshot(path):
            raise AssertionError("no screenshot written to " + path)
        return path

    def close(self):
        self.driver.quit()
