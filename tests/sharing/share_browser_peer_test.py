"""The web share in headless Chromium: uploads through the page's own form (exact bytes, names with blanks and
non-ASCII characters, a hostile name), escaped names, and seeking in a <video> that plays from the share."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))
from sharehost import ShareHost, sha256_bytes, sha256_file  # noqa: E402

try:
    from selenium import webdriver
except ImportError:  # Debian's python3-selenium, when another interpreter runs the tests
    sys.path.append("/usr/lib/python3/dist-packages")
    from selenium import webdriver
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

HOST = None
DRIVER = None
PROFILE = None


def setUpModule():
    global HOST, DRIVER, PROFILE
    HOST = ShareHost()
    PROFILE = tempfile.mkdtemp(prefix="kestrel-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--no-first-run", "--autoplay-policy=no-user-gesture-required",
                 f"--user-data-dir={PROFILE}"):
        options.add_argument(flag)
    DRIVER = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    DRIVER.set_page_load_timeout(30)
    DRIVER.set_script_timeout(30)


def tearDownModule():
    if DRIVER:
        DRIVER.quit()
    shutil.rmtree(PROFILE, ignore_errors=True)
    HOST.stop()


class Browser(unittest.TestCase):
    def submit(self, folder_url, set_file):
        DRIVER.get(folder_url)
        set_file()
        DRIVER.find_element(By.ID, "button").click()
        WebDriverWait(DRIVER, 30).until(lambda d: d.execute_script("return document.readyState") == "complete"
                                        and d.find_elements(By.ID, "file"))
        return DRIVER.page_source

    def test_form_uploads(self):
        os.makedirs(HOST.path("Movies"), exist_ok=True)
        with tempfile.TemporaryDirectory() as tmp:
            for name in ("clip with blanks.bin", "Ünïcødé ñame – 映画.bin"):
                with self.subTest(name=name):
                    data = os.urandom(1500000) + b"\r\n------WebKitFormBoundary\r\n" + os.urandom(1000)
                    src = os.path.join(tmp, name)
                    with open(src, "wb") as f:
                        f.write(data)
                    page = self.submit(HOST.url("Movies/"), lambda: DRIVER.find_element(By.ID, "file").send_keys(src))
                    self.assertEqual(sha256_file(HOST.path("Movies", name)), sha256_bytes(data))
                    self.assertIn(name, page)
        # A name with a path in it, made in the page itself: nothing lands outside the folder.
        before = sorted(os.listdir(HOST.base))
        self.submit(HOST.url("Movies/"), lambda: DRIVER.execute_script(
            "const t = new DataTransfer();"
            "t.items.add(new File([new Uint8Array([1, 2, 3])], '../x'));"
            "document.getElementById('file').files = t.files;"))
        self.assertEqual(sorted(os.listdir(HOST.base)), before)
        self.assertFalse(os.path.exists(HOST.path("x")))
        stored = [n for n in os.listdir(HOST.path("Movies")) if n.endswith("x")]
        for n in stored:
            self.assertEqual(Path(HOST.path("Movies", n)).read_bytes(), b"\x01\x02\x03")

    def test_names_are_not_markup(self):
        HOST.write("<img src=x onerror=window.pwned=1>.mp4", b"x")
        # get() returns once the page has loaded, and an image's error comes before the page's load.
        DRIVER.get(HOST.url())
        self.assertIsNone(DRIVER.execute_script("return window.pwned"))
        links = [a.text for a in DRIVER.find_elements(By.TAG_NAME, "a")]
        self.assertIn("<img src=x onerror=window.pwned=1>.mp4", links)

    def test_video_seeks_with_ranges(self):
        clip = HOST.path("clip.webm")
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=160x120:rate=25", "-t", "4", "-c:v", "libvpx", "-b:v", "300k", "-g", "25", "-y",
                        clip], check=True)
        DRIVER.get(HOST.url())  # a page of the share, for its origin
        result = DRIVER.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const v = document.createElement('video');
            v.muted = true;
            v.onerror = () => done('error ' + (v.error && v.error.code));
            v.onloadedmetadata = () => { v.onseeked = () => done('seeked ' + v.currentTime); v.currentTime = 2.5; };
            v.src = '/clip.webm';
            document.body.appendChild(v);
        """)
        self.assertTrue(result.startswith("seeked 2.5"), result)
        self.assertIn("HTTP Server: 206 GET /clip.webm", HOST.log_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
