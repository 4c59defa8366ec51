"""The panel's page in a real browser: headless Chromium driven by Selenium,
inside the test's network namespace.  It draws the panel to
build/panel/panel.png; QM_PANEL_SCREENSHOT=docs/panel.png refreshes the
picture that docs/panel.md shows."""

from __future__ import annotations

import os
import re
import shutil
import socket
import tempfile
import time
from pathlib import Path

import pytest

from conftest import ADDRESS, LAB, NOBODY, Panel, wait_for

webdriver = pytest.importorskip("selenium.webdriver", reason="python3-selenium is missing")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
SCREENSHOT = REPO / os.environ.get("QM_PANEL_SCREENSHOT", "build/panel/panel.png")  # relative to the tree


def chromium_and_driver():
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if not browser or not driver:
        if os.environ.get("CI") == "true":
            pytest.fail("chromium and chromedriver must be on the PATH under CI")
        pytest.skip("chromium or chromedriver is not on the PATH")
    return browser, driver


@pytest.fixture
def browser():
    binary, driver_path = chromium_and_driver()
    profile = tempfile.mkdtemp(prefix="qm5xxx-panel-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 "--window-size=1480,1180", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        # Chromium's own sandbox does not run as root.
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The driver named: nothing is looked for or fetched.
    service = Service(executable_path=driver_path)
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(30)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def card(driver, kind=None, host=None):
    """The card of that kind and address (or None), found in one step of the page's own."""
    return driver.execute_script(
        "return [...document.querySelectorAll('article.card')].find((n) =>"
        " (arguments[0] === null || n.dataset.kind === arguments[0]) &&"
        " (arguments[1] === null || n.querySelector('.host').textContent === arguments[1])) || null;",
        kind, host)


def test_the_page_shows_every_kind_switches_plots_and_marks_failures(start_panel, lab, browser):
    lab.reset()
    panel: Panel = start_panel("--lab", str(lab.lab_file), "--unit", "dio@" + NOBODY)
    driver = browser
    driver.get(panel.url)
    # The token went into the cookie, out of the address bar, and the script
    # cannot read it.
    wait_for("the page", lambda: driver.find_elements(By.CSS_SELECTOR, "article.card"), limit=20)
    assert "token" not in driver.current_url
    assert driver.execute_script("return document.cookie") == ""
    wait_for("the live feed", lambda: driver.find_element(By.ID, "connection").get_attribute("data-state") == "live")

    # A card for every kind, each with its readings.
    wait_for("a card of every unit", lambda: len(driver.find_elements(By.CSS_SELECTOR, "article.card"))
             == len(LAB["units"]) + 1, limit=20)
    for unit in LAB["units"]:
        node = wait_for("the %s card answering" % unit["kind"], lambda: (lambda n: n if n is not None and
                        n.get_attribute("data-health") == "ok" else None)(card(driver, unit["kind"], unit["address"])))
        assert unit["name"] in node.text
        assert unit.get("firmware", "QMSIM 5xxx unit  1.0").strip() in node.text
    assert "0x05" in card(driver, "dio").text  # the input byte
    assert "42" in card(driver, "link").text or "0x2A" in card(driver, "link").text
    assert "7 (0x07)" in card(driver, "link").text
    assert "2048 (0x800)" in card(driver, "ao").text

    # The digital output: a click, and the simulated unit's output follows.
    dio = card(driver, "dio")
    switch = dio.find_element(By.CSS_SELECTOR, "button.switch")
    assert switch.get_attribute("data-on") == "0"
    switch.click()
    wait_for("the unit's output set", lambda: lab.get(ADDRESS["dio"], "do") == "1")
    wait_for("the switch shows it", lambda: card(driver, "dio").find_element(
        By.CSS_SELECTOR, "button.switch").get_attribute("data-on") == "1")

    # The analog plot gains points.
    ai = card(driver, "ai")
    wait_for("a plot", lambda: ai.find_elements(By.CSS_SELECTOR, ".plot canvas"))
    first = int(ai.get_attribute("data-points") or 0)
    wait_for("more points", lambda: int(card(driver, "ai").get_attribute("data-points") or 0) >= first + 3)
    assert "ch1 1000" in card(driver, "ai").text and "ch2 -2500" in card(driver, "ai").text

    # An analog output set from its card.
    ao = card(driver, "ao")
    row = ao.find_element(By.CSS_SELECTOR, "tr[data-channel='3']")
    field = row.find_element(By.CSS_SELECTOR, "input")
    field.clear()
    field.send_keys("777")
    row.find_element(By.CSS_SELECTOR, "button").click()
    wait_for("channel 3 set", lambda: lab.get(ADDRESS["ao"], "out3") == "777")
    wait_for("channel 3 read back", lambda: "777 (0x309)" in card(driver, "ao").text)

    # The unit that does not answer is marked, with its status and what it
    # costs the others.
    quiet = wait_for("the silent card", lambda: (lambda n: n if n is not None and
                     n.get_attribute("data-health") == "silent" else None)(card(driver, "dio", NOBODY)))
    text = quiet.text
    assert "not answering since" in text and "send-failed (-201)" in text
    assert re.search(r"tried again every (5|10|20) s \(next at .*tr(y|ies) so far\)", text), text
    assert "each try can hold the other cards up to 5 s" in text

    # The picture for docs/panel.md: one unit of every kind and the silent one,
    # once the plot has some seconds of readings.
    wait_for("a few seconds of readings", lambda: int(card(driver, "ai").get_attribute("data-points") or 0) >= 12)
    time.sleep(0.5)
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.set_window_size(1480, max(900, min(int(height) + 40, 2400)))
    time.sleep(0.5)
    SCREENSHOT.parent.mkdir(parents=True, exist_ok=True)
    assert driver.save_screenshot(str(SCREENSHOT))
    assert SCREENSHOT.stat().st_size > 20000

    # A unit added on the page, and a mistake there shown.
    lab.command("unit 5x60 10.77.8.33 di1=1 di2=1")
    try:
        driver.find_element(By.ID, "add-kind").send_keys("5x60")
        driver.find_element(By.ID, "add-host").send_keys("10.77.8.33")
        driver.find_element(By.ID, "add-name").send_keys("added on the page")
        driver.find_element(By.CSS_SELECTOR, "#add-form button").click()
        added = wait_for("the added card", lambda: (lambda n: n if n is not None and
                         n.get_attribute("data-health") == "ok" else None)(card(driver, "5x60", "10.77.8.33")))
        assert "added on the page" in added.text
        assert len(added.find_elements(By.CSS_SELECTOR, ".lamp[data-on='1']")) == 2
        driver.find_element(By.ID, "add-host").send_keys(ADDRESS["dio"])
        driver.find_element(By.ID, "add-kind").send_keys("dio")
        driver.find_element(By.CSS_SELECTOR, "#add-form button").click()
        message = wait_for("the refusal", lambda: (lambda m: m if m.is_displayed() and m.text else None)(
            driver.find_element(By.ID, "message")))
        assert "already" in message.text
        added.find_element(By.CSS_SELECTOR, "button.remove").click()
        wait_for("the card removed", lambda: card(driver, "5x60", "10.77.8.33") is None)
    finally:
        lab.command("remove 10.77.8.33")

    # A scan from the page lists every unit of the lab (the reply gives no
    # kind: the list offers each).
    driver.find_element(By.CSS_SELECTOR, "#scan-wait option[value='500']").click()
    driver.find_element(By.ID, "scan-button").click()
    listed = wait_for("the scan's list", lambda: (lambda found: found if len(found) >= len(LAB["units"]) else None)(
        driver.execute_script("return [...document.querySelectorAll('#scan-rows tr')].map((r) => r.cells[1].textContent)")),
        limit=20)
    assert {u["address"] for u in LAB["units"]} <= set(listed), listed
    assert "answered on" in driver.find_element(By.ID, "scan-note").text

    # The browser found nothing wrong with the page (but the refusal above).
    problems = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"
                and not (e["source"] == "network" and "/api/units - " in e["message"] and "409" in e["message"])]
    assert not problems, problems

    lab.command("set %s do=0" % ADDRESS["dio"])


def settle_cards(driver, count):
    """Every card read once or marked as failing."""
    wait_for("every card read or marked", lambda: (lambda states: len(states) == count and "waiting" not in states)(
        driver.execute_script("return [...document.querySelectorAll('article.card')].map((n) => n.dataset.health)")),
        limit=30)


def overflow(driver):
    """What is wider than the screen: the page itself, or anything inside a
    card or the scan list that is wider than its box."""
    return driver.execute_script("""
        const root = document.documentElement, out = [];
        if (root.scrollWidth > root.clientWidth) out.push(`page ${root.scrollWidth} > ${root.clientWidth}`);
        for (const box of document.querySelectorAll('article.card, #scan, header.top')) {
          if (box.scrollWidth > box.clientWidth + 1)
            out.push(`${box.dataset.kind || box.id || box.className} ${box.scrollWidth} > ${box.clientWidth}`);
          const edge = box.getBoundingClientRect().right;
          for (const inner of box.querySelectorAll('*')) {
            const r = inner.getBoundingClientRect();
            if (r.width > 0 && r.right > edge + 1)
              out.push(`${box.dataset.kind || box.id}: ${inner.tagName}.${inner.className} ends at ${r.right} > ${edge}`);
          }
        }
        return out.slice(0, 12);""")


@pytest.mark.parametrize("width,height,mobile", [(390, 844, True), (1280, 900, False)])
def test_the_page_fits_the_screen_with_every_card_open(start_panel, lab, browser, width, height, mobile):
    # Every kind of card, a failing one, every settings box open and the
    # scan's list shown: nothing is wider than the screen, and below 700 px
    # the cards stand in one column.
    lab.reset()
    panel: Panel = start_panel("--lab", str(lab.lab_file), "--unit", "dio@" + NOBODY)
    driver = browser
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})
    driver.get(panel.url)
    settle_cards(driver, len(LAB["units"]) + 1)
    assert driver.execute_script("return window.innerWidth") == width
    driver.find_element(By.CSS_SELECTOR, "#scan-wait option[value='500']").click()
    driver.find_element(By.ID, "scan-button").click()
    wait_for("the scan's list", lambda: len(driver.find_elements(By.CSS_SELECTOR, "#scan-rows tr")) >= len(LAB["units"]),
             limit=30)
    driver.execute_script("document.querySelectorAll('details').forEach((d) => { d.open = true; })")
    wait_for("a plot", lambda: card(driver, "ai").find_elements(By.CSS_SELECTOR, ".plot canvas"))
    time.sleep(0.5)  # a redraw of the plot, and the layout after it
    SCREENSHOT.parent.mkdir(parents=True, exist_ok=True)
    driver.save_screenshot(str(SCREENSHOT.parent / ("panel-%d.png" % width)))  # to look at
    assert overflow(driver) == []
    lefts = driver.execute_script(
        "return [...new Set([...document.querySelectorAll('article.card')].map((n) => n.getBoundingClientRect().left))]")
    if width < 700:
        assert len(lefts) == 1, lefts
    else:
        assert len(lefts) >= 2, lefts
    # The remove buttons and the header's forms are on the screen.
    for selector in ("article.card button.remove", "#add-form button", "#add-name", "#scan-button"):
        for node in driver.find_elements(By.CSS_SELECTOR, selector):
            right = driver.execute_script("return arguments[0].getBoundingClientRect().right", node)
            assert 0 < right <= width, (selector, right)


def test_stale_values_look_stale_and_a_restart_is_named(start_panel, lab, browser):
    lab.reset()
    driver = browser
    spare = "10.77.8.31"
    lab.command("unit dio %s di=1 do=1" % spare)
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    port = holder.getsockname()[1]
    holder.close()
    try:
        panel: Panel = start_panel("--listen", "127.0.0.1:%d" % port, "--unit", "dio@" + spare,
                                   "--unit", "ao@" + ADDRESS["ao"])
        driver.get(panel.url)
        settle_cards(driver, 2)
        wait_for("the live feed", lambda: driver.find_element(By.ID, "connection").get_attribute("data-state") == "live")
        # The output fields start at the read-back, not at 0.
        wait_for("the fields at the read-back", lambda: [
            f.get_attribute("value") for f in card(driver, "ao").find_elements(By.CSS_SELECTOR, "input")]
            == [lab.get(ADDRESS["ao"], "out%d" % ch) for ch in range(1, 5)])
        dio = card(driver, "dio", spare)
        assert "stale" not in dio.get_attribute("class")
        assert dio.find_element(By.CSS_SELECTOR, ".lamp").get_attribute("data-on") == "1"

        # The unit stops answering: its last values stay, marked as last known.
        lab.command("remove " + spare)
        wait_for("the card marked silent", lambda: card(driver, "dio", spare).get_attribute("data-health") == "silent",
                 limit=15)
        dio = card(driver, "dio", spare)
        assert "stale" in dio.get_attribute("class")
        assert re.search(r"last known values, read at \d", dio.find_element(By.CSS_SELECTOR, ".stale-note").text)
        assert float(driver.execute_script(
            "return getComputedStyle(arguments[0].querySelector('.body')).opacity", dio)) < 1
        assert "stale" not in card(driver, "ao").get_attribute("class")

        # The panel stops: every card says it is not current, with the time
        # of its last reading.
        assert panel.stop() == 0
        wait_for("the feed lost", lambda: driver.find_element(By.ID, "connection").get_attribute("data-state") == "lost")
        for node in driver.find_elements(By.CSS_SELECTOR, "article.card"):
            assert "feed-lost" in node.get_attribute("class")
            note = node.find_element(By.CSS_SELECTOR, ".stale-note").text
            assert re.search(r"not current: the panel's feed is lost · last reading at \d", note), note

        # Started again on the same port: its token is a new one, and the page
        # says to open the new address instead of reconnecting for ever.
        start_panel("--listen", "127.0.0.1:%d" % port)
        wait_for("the restart named", lambda: driver.find_element(By.ID, "connection").get_attribute("data-state")
                 == "restarted", limit=20)
        assert driver.find_element(By.ID, "restarted").is_displayed()
        assert "the panel was restarted: open the new address it printed" in driver.find_element(By.ID, "connection").text
    finally:
        try:
            lab.command("remove " + spare)
        except AssertionError:
            pass  # removed above
