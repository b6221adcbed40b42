#!/usr/bin/env python3
"""Writes the bundled offline sample that `make demo` serves from the fake
upstream: six A-shares (one per board, one suspended on the snapshot day) with
120 sessions of synthetic daily bars. The prices are made up; only the shapes of
the pages are those of the real endpoints. Run it again only to change the
sample; its output is committed."""

import datetime
import json
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
UP = os.path.join(HERE, "upstream")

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


def weekdays_through(last, count):
    days = []
    d = last
    while len(days) < count:
        if d.weekday() < 5:
            days.append(d)
        d -= datetime.timedelta(days=1)
    return list(reversed(days))


def money(x):
    return f"{x:.3f}"


def history(symbol, start, days, rng):
    bars = []
    close = start
    for day in days:
        drift = rng.gauss(0.0008, 0.018)
        open_ = close * (1 + rng.gauss(0, 0.006))
        close = max(0.5, close * (1 + drift))
        high = max(open_, close) * (1 + abs(rng.gauss(0, 0.006)))
        low = min(open_, close) * (1 - abs(rng.gauss(0, 0.006)))
        volume = int(rng.uniform(2e6, 9e7) / max(1.0, start / 20))
        bars.append({"day": day.isoformat(), "open": money(open_), "high": money(high),
                     "low": money(low), "close": money(close), "volume": str(volume),
                     "_close": round(close, 3), "_volume": volume})
    return bars


def main():
    rng = random.Random(20241223)
    days = weekdays_through(SYNC_DAY, SESSIONS)
    histories = {}
    for symbol, _, start in SECURITIES:
        bars = history(symbol, start, days, rng)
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
        # kestrane_sina reads daily history from the other K-line host.
        routes.append({
            "method": "GET",
            "target": f"/money.finance.sina.com.cn/cn/api/json_v2.php/CN_MarketDataService.getKLineData?symbol={symbol}"
                      "&scale=240&ma=no&datalen=",
            "match": "prefix",
            "responses": [{"headers": [["Content-Type", "application/json; charset=utf-8"]],
                           "body_file": f"quotes.sina.cn/kline-{symbol}.json"}]})
    with open(os.path.join(UP, "scenario.json"), "w", encoding="utf-8") as f:
        json.dump({"routes": routes}, f, ensure_ascii=False, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
