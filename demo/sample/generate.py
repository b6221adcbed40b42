#!/usr/bin/env python3
"""Writes the bundled offline sample that `make demo` serves from the fake
upstream: six A-shares (one per board, one suspended on the snapshot day) with
122 sessions of synthetic daily bars, so that the history bootstrap stores at
least 120 of each (the first bar only lends its close). The prices are made up; only the shapes of
the pages are those of the real endpoints. Run it again only to change the
sample; its output is committed."""

import datetime
import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
UP = os.path.join(HERE, "upstream")
# The trading calendar and Sina's industry catalog are those of the test fixtures.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "fixtures"))
from regime_fixtures import SW1, node_catalog, weekdays_through  # noqa: E402

SECURITIES = [
    # symbol, name, starting close
    ("bj830799", "艾融软件", 21.5),
    ("sh600000", "浦发银行", 8.2),
    ("sh600519", "贵州茅台", 1480.0),
    ("sh688981", "中芯国际", 48.0),
    ("sz000001", "平安银行", 10.1),
    ("sz300750", "宁德时代", 182.0),
]
SNAPSHOT_DAY = datetime.date(2024, 12, 20)
SYNC_DAY = datetime.date(2024, 12, 23)
SUSPENDED_ON_SNAPSHOT = "bj830799"
SESSIONS = 120
# Sessions before the first of SESSIONS, drawn from their own generator so that
# every later bar, and so every page derived from them, stays as it was.
EARLIER_SESSIONS = 2


def money(x):
    return f"{x:.3f}"


def bar(day, open_, close, start, rng):
    """One bar: its high, low and volume drawn around its open and close."""
    high = max(open_, close) * (1 + abs(rng.gauss(0, 0.006)))
    low = min(open_, close) * (1 - abs(rng.gauss(0, 0.006)))
    volume = int(rng.uniform(2e6, 9e7) / max(1.0, start / 20))
    return {"day": day.isoformat(), "open": money(open_), "high": money(high),
            "low": money(low), "close": money(close), "volume": str(volume),
            "_close": round(close, 3), "_volume": volume}


def history(symbol, start, days, rng):
    bars = []
    close = start
    for day in days:
        drift = rng.gauss(0.0008, 0.018)
        open_ = close * (1 + rng.gauss(0, 0.006))
        close = max(0.5, close * (1 + drift))
        bars.append(bar(day, open_, close, start, rng))
    return bars


def earlier_history(first, days, start, rng):
    """Bars of `days` (oldest first) that lead up to the bar `first`."""
    bars = []
    close = float(first["open"])
    for day in reversed(days):
        close = close / (1 + rng.gauss(0.0008, 0.018))
        open_ = close * (1 + rng.gauss(0, 0.006))
        bars.append(bar(day, open_, close, start, rng))
    return list(reversed(bars))


def main():
    rng = random.Random(20241223)
    earlier_rng = random.Random(20240708)
    all_days = weekdays_through(SYNC_DAY, SESSIONS + EARLIER_SESSIONS)
    earlier, days = all_days[:EARLIER_SESSIONS], all_days[EARLIER_SESSIONS:]
    histories = {}
    for symbol, _, start in SECURITIES:
        bars = history(symbol, start, days, rng)
        bars = earlier_history(bars[0], earlier, start, earlier_rng) + bars
        if symbol == SUSPENDED_ON_SNAPSHOT:
            bars = [b for b in bars if b["day"] != SNAPSHOT_DAY.isoformat()]
        histories[symbol] = bars

    os.makedirs(os.path.join(UP, "vip.stock.finance.sina.com.cn"), exist_ok=True)
    os.makedirs(os.path.join(UP, "hq.sinajs.cn"), exist_ok=True)
    os.makedirs(os.path.join(UP, "quotes.sina.cn"), exist_ok=True)

    # Market-centre spot page for the snapshot day: one short page ends the fetch.
    rows = []
    for symbol, name, _ in SECURITIES:
        bars = histories[symbol]
        by_day = {b["day"]: b for b in bars}
        prior = [b for b in bars if b["day"] < SNAPSHOT_DAY.isoformat()][-1]
        bar = by_day.get(SNAPSHOT_DAY.isoformat())
        settlement = prior["_close"]
        if bar is None:
            trade = open_ = high = low = 0.0
            volume = amount = 0
        else:
            trade, open_, high, low = bar["_close"], float(bar["open"]), float(bar["high"]), float(bar["low"])
            volume = bar["_volume"]
            amount = round(volume * (high + low) / 2, 2)
        change = trade - settlement if trade else 0.0
        rows.append({
            "symbol": symbol, "code": symbol[2:], "name": name, "trade": money(trade),
            "pricechange": round(change, 3),
            "changepercent": round(change / settlement * 100, 3) if trade else 0,
            "buy": money(trade), "sell": money(trade), "settlement": money(settlement),
            "open": money(open_), "high": money(high), "low": money(low),
            "volume": volume, "amount": amount, "ticktime": "15:00:03",
            "per": 12.5, "pb": 1.3, "mktcap": 1000000.5, "nmc": 800000.25, "turnoverratio": 0.4,
        })
    with open(os.path.join(UP, "vip.stock.finance.sina.com.cn", "hs_a-page-1.json"), "w", encoding="utf-8") as f:
        json.dump(rows, f, ensure_ascii=False, separators=(",", ":"))

    # Quote list of the sync day, GBK like the real endpoint.
    lines = []
    for symbol, name, _ in SECURITIES:
        bars = histories[symbol]
        bar = bars[-1]
        prev = bars[-2]
        high, low = float(bar["high"]), float(bar["low"])
        amount = bar["_volume"] * (high + low) / 2
        fields = [name, bar["open"], prev["close"], bar["close"], bar["high"], bar["low"],
                  bar["close"], bar["close"], bar["volume"], f"{amount:.3f}"]
        fields += ["100", bar["close"]] * 10
        fields += [SYNC_DAY.isoformat(), "15:00:01", "00"]
        lines.append(f'var hq_str_{symbol}="{",".join(fields)}";')
    with open(os.path.join(UP, "hq.sinajs.cn", "list-sync-day.gbk"), "wb") as f:
        f.write(("\n".join(lines) + "\n").encode("gbk"))

    # K-line histories through the sync day.
    for symbol, _, _ in SECURITIES:
        clean = [{k: v for k, v in b.items() if not k.startswith("_")} for b in histories[symbol]]
        with open(os.path.join(UP, "quotes.sina.cn", f"kline-{symbol}.json"), "w", encoding="utf-8") as f:
            json.dump(clean, f, separators=(",", ":"))

    symbols = ",".join(s for s, _, _ in SECURITIES)
    page = ("/vip.stock.finance.sina.com.cn/quotes_service/api/json_v2.php/Market_Center.getHQNodeData"
            "?page=1&num=100&sort=symbol&asc=1&node=hs_a&symbol=&_s_r_a=page")
    routes = [
        {"method": "GET", "target": page,
         "responses": [{"headers": [["Content-Type", "application/json; charset=utf-8"]],
                        "body_file": "vip.stock.finance.sina.com.cn/hs_a-page-1.json"}]},
        {"method": "GET", "target": f"/hq.sinajs.cn/list={symbols}",
         "responses": [{"headers": [["Content-Type", "application/javascript; charset=GB18030"]],
                        "body_file": "hq.sinajs.cn/list-sync-day.gbk"}]},
    ]
    for symbol, _, _ in SECURITIES:
        routes.append({
            "method": "GET",
            "target": f"/quotes.sina.cn/cn/api/json_v2.php/CN_MarketDataService.getKLineData?symbol={symbol}"
                      "&scale=240&ma=no&datalen=",
            "match": "prefix",
            "responses": [{"headers": [["Content-Type", "application/json; charset=utf-8"]],
                           "body_file": f"quotes.sina.cn/kline-{symbol}.json"}]})
    with open(os.path.join(UP, "scenario.json"), "w", encoding="utf-8") as f:
        json.dump({"routes": routes}, f, ensure_ascii=False, indent=2)
        f.write("\n")


# ---- kestrane_sina_disclosures: one symbol's announcement index and news ----

DISCLOSURE_CODE = "600000"
DISCLOSURE_START = datetime.date(2024, 10, 1)
DISCLOSURE_END = SYNC_DAY
NEWS_PROBES = [
    # probe, search term, hits (title, days before the end of the window)
    ("company-news", "", [("浦发银行(600000)发布三季度经营数据", 60),
                          ("浦发银行(600000)召开投资者说明会", 12),
                          ("银行板块午后走强", 3)]),
    ("material-event-candidate", "重大事项", [("浦发银行(600000)重大事项进展公告解读", 30)]),
    ("audit-candidate", "审计", []),
    ("governance-candidate", "公司治理", [("上市银行公司治理观察", 40)]),
    ("enforcement-candidate", "行政处罚", []),
    ("catalyst-candidate", "中标", []),
    ("contradiction-candidate", "澄清", [("浦发银行(600000)澄清媒体报道", 8)]),
]


def epoch_seconds(day):
    return int((datetime.datetime.combine(day, datetime.time()) - datetime.datetime(1970, 1, 1)).total_seconds())


def percent(text):
    return "".join(c if c.isascii() and (c.isalnum() or c in "-._~") else
                   "".join(f"%{b:02X}" for b in c.encode("utf-8")) for c in text)


def disclosures():
    """The announcement index page (GBK, like the real one) and the seven
    news-search answers of the bundle of 600000 over 2024-10-01..2024-12-23,
    in the scenario file of kestrane_sina_disclosures."""
    market = os.path.join(UP, "vip.stock.finance.sina.com.cn")
    search = os.path.join(UP, "search.sina.com.cn")
    os.makedirs(market, exist_ok=True)
    os.makedirs(search, exist_ok=True)
    code = DISCLOSURE_CODE
    titles = [("2024-12-20", "浦发银行关于高级管理人员任职资格获核准的公告"),
              ("2024-11-29", "浦发银行第八届董事会第二次会议决议公告"),
              ("2024-10-30", "浦发银行2024年第三季度报告"),
              ("2024-10-30", "浦发银行第八届监事会第一次会议决议公告"),
              ("2024-09-27", "浦发银行关于召开2024年第二次临时股东大会的通知")]
    rows = "".join(f"{day}&nbsp;<a target='_blank' href='/corp/view/vCB_AllBulletinDetail.php?"
                   f"stockid={code}&id={9700000 + i}'>{title}</a><br>\n"
                   for i, (day, title) in enumerate(reversed(titles)))
    page = ("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">"
            f"<title>浦发银行({code})公司公告</title></head><body>\n<div class=\"datelist\"><ul>\n{rows}"
            f"</ul></div>\n<div class=\"pager\"><a href='/corp/view/vCB_AllBulletin.php?stockid={code}&Page=2'>"
            "下一页</a></div>\n</body></html>\n")
    with open(os.path.join(market, f"bulletins-{code}-page-1.gbk.html"), "wb") as f:
        f.write(page.encode("gbk"))

    routes = [{"method": "GET",
               "target": f"/vip.stock.finance.sina.com.cn/corp/view/vCB_AllBulletin.php?Page=1&stockid={code}&ftype=0",
               "responses": [{"headers": [["Content-Type", "text/html; charset=gb2312"]],
                              "body_file": f"vip.stock.finance.sina.com.cn/bulletins-{code}-page-1.gbk.html"}]}]
    start, end = epoch_seconds(DISCLOSURE_START), epoch_seconds(DISCLOSURE_END) + 86399
    for n, (probe, term, hits) in enumerate(NEWS_PROBES):
        listed = []
        for k, (title, days_before) in enumerate(hits):
            day = DISCLOSURE_END - datetime.timedelta(days=days_before)
            seconds = epoch_seconds(day) + 9 * 3600
            listed.append({"title": title, "url": f"https://finance.sina.com.cn/stock/{day.isoformat()}/doc-{n}{k}.shtml",
                           "media": "新浪财经", "ctime": str(seconds), "dataTime": f"{day.isoformat()} 17:00:00"})
        body = json.dumps({"code": 0, "msg": "ok", "data": {"total": len(listed), "list": listed}},
                          ensure_ascii=False, separators=(",", ":"))
        name = f"news-{code}-{probe}.json"
        with open(os.path.join(search, name), "w", encoding="utf-8") as f:
            f.write(body)
        terms = code + (" " + term if term else "")
        routes.append({"method": "GET",
                       "target": f"/search.sina.com.cn/api/news?q={percent(terms)}&tp=news&sort=0&page=1&size=10"
                                 f"&from=advanced_search&stime={start}&etime={end}",
                       "responses": [{"headers": [["Content-Type", "application/json; charset=utf-8"]],
                                      "body_file": f"search.sina.com.cn/{name}"}]})
    with open(os.path.join(UP, "kestrane_sina_disclosures.json"), "w", encoding="utf-8") as f:
        json.dump({"routes": routes}, f, ensure_ascii=False, indent=2)
        f.write("\n")


# ---- kestrane_regime: the CSI All Share and its eleven industry indices ----

REGIME_SESSIONS = 65
CSI_INDICES = [
    # Sina symbol, starting close
    ("sh000985", 5150.0),
    ("sh000986", 2380.0), ("sh000987", 4410.0), ("sh000988", 2290.0), ("sh000989", 3950.0),
    ("sh000990", 10900.0), ("sh000991", 7650.0), ("sh932075", 1180.0), ("sh000993", 5120.0),
    ("sh000994", 3370.0), ("sh000995", 2710.0), ("sh932076", 860.0),
]


def regime():
    """K-line histories of the CSI All Share (sh000985) and the eleven CSI All
    Share industry indices, 65 weekday sessions through the sync day, from the
    K-line host of kestrane_regime, in its scenario file. Its breadth reads the
    spot page that scenario.json already serves."""
    rng = random.Random(985)
    days = weekdays_through(SYNC_DAY, REGIME_SESSIONS)
    kline_host = os.path.join(UP, "quotes.sina.cn")
    os.makedirs(kline_host, exist_ok=True)
    routes = []
    for symbol, start in CSI_INDICES:
        bars = [{k: v for k, v in b.items() if not k.startswith("_")} for b in history(symbol, start, days, rng)]
        for b in bars:
            b["volume"] = str(int(b["volume"]) * 1000)
        name = f"kline-{symbol}.json"
        with open(os.path.join(kline_host, name), "w", encoding="utf-8") as f:
            json.dump(bars, f, separators=(",", ":"))
        routes.append({"method": "GET",
                       "target": f"/quotes.sina.cn/cn/api/json_v2.php/CN_MarketDataService.getKLineData"
                                 f"?symbol={symbol}&scale=240&ma=no&datalen={REGIME_SESSIONS}",
                       "responses": [{"headers": [["Content-Type", "application/json; charset=utf-8"]],
                                      "body_file": f"quotes.sina.cn/{name}"}]})
    with open(os.path.join(UP, "kestrane_regime.json"), "w", encoding="utf-8") as f:
        json.dump({"routes": routes}, f, ensure_ascii=False, indent=2)
        f.write("\n")


# ---- kestrane_sina_regime: index histories, the industry catalog and nodes ----

INDICES = [("sh000001", 3380.0), ("sz399001", 10650.0), ("sz399006", 2190.0)]
# Where each sample security belongs among the 31 first-level industries.
INDUSTRY_OF = {"bj830799": "710000", "sh600000": "480000", "sh600519": "340000",
               "sh688981": "270000", "sz000001": "480000", "sz300750": "630000"}


def sina_regime():
    """The three broad-market index histories on the K-line host, the market
    centre's node catalog and the industry pages of the sample's securities
    (their snapshot-day rows), in the scenario file of kestrane_sina_regime.
    Every other industry node answers with an empty page."""
    rng = random.Random(20241220)
    days = weekdays_through(SYNC_DAY, SESSIONS)
    kline = os.path.join(UP, "quotes.sina.cn")
    market = os.path.join(UP, "vip.stock.finance.sina.com.cn")
    routes = []
    for symbol, start in INDICES:
        bars = []
        close = start
        for day in days:
            open_ = close * (1 + rng.gauss(0, 0.003))
            close = close * (1 + rng.gauss(0.0006, 0.011))
            high = max(open_, close) * (1 + abs(rng.gauss(0, 0.003)))
            low = min(open_, close) * (1 - abs(rng.gauss(0, 0.003)))
            bars.append({"day": day.isoformat(), "open": money(open_), "high": money(high), "low": money(low),
                         "close": money(close), "volume": str(int(rng.uniform(2e10, 4e10)))})
        name = f"kline-index-{symbol}.json"
        with open(os.path.join(kline, name), "w", encoding="utf-8") as f:
            json.dump(bars, f, separators=(",", ":"))
        routes.append({"method": "GET",
                       "target": f"/quotes.sina.cn/cn/api/json_v2.php/CN_MarketDataService.getKLineData?symbol={symbol}"
                                 "&scale=240&ma=no&datalen=",
                       "match": "prefix",
                       "responses": [{"headers": [["Content-Type", "application/json; charset=utf-8"]],
                                      "body_file": f"quotes.sina.cn/{name}"}]})

    with open(os.path.join(market, "getHQNodes.json"), "w", encoding="utf-8") as f:
        json.dump(node_catalog(SW1), f, ensure_ascii=False, separators=(",", ":"))
    json_headers = [["Content-Type", "application/json; charset=utf-8"]]
    routes.append({"method": "GET",
                   "target": "/vip.stock.finance.sina.com.cn/quotes_service/api/json_v2.php/Market_Center.getHQNodes",
                   "responses": [{"headers": json_headers, "body_file": "vip.stock.finance.sina.com.cn/getHQNodes.json"}]})

    with open(os.path.join(market, "hs_a-page-1.json"), encoding="utf-8") as f:
        spot = json.load(f)
    node_page = ("/vip.stock.finance.sina.com.cn/quotes_service/api/json_v2.php/Market_Center.getHQNodeData"
                 "?page=1&num=100&sort=symbol&asc=1&node=sw1_")
    for code in sorted(set(INDUSTRY_OF.values())):
        rows = [row for row in spot if INDUSTRY_OF[row["symbol"]] == code]
        name = f"industry-sw1_{code}-page-1.json"
        with open(os.path.join(market, name), "w", encoding="utf-8") as f:
            json.dump(rows, f, ensure_ascii=False, separators=(",", ":"))
        routes.append({"method": "GET", "target": f"{node_page}{code}&symbol=&_s_r_a=page",
                       "responses": [{"headers": json_headers, "body_file": f"vip.stock.finance.sina.com.cn/{name}"}]})
    routes.append({"method": "GET", "target": node_page, "match": "prefix",
                   "responses": [{"headers": json_headers, "body": "[]"}]})
    with open(os.path.join(UP, "kestrane_sina_regime.json"), "w", encoding="utf-8") as f:
        json.dump({"routes": routes}, f, ensure_ascii=False, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
    disclosures()
    regime()
    sina_regime()
