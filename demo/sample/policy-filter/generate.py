#!/usr/bin/env python3
"""Writes the small enrichment root and regime root that `make demo` gives
the policy filter (step 70) while the enrichment import and the regime
programs have no demo steps of their own: per-symbol fundamentals, actions and
disclosure documents, the accessibility batch, and the breadth, broad-market
and benchmark evidence, in the shapes those programs print. Titles are GBK
bytes in Base64, as the Sina announcement index carries them. The figures are
made up. Run it again only to change the sample; its output is committed."""

import base64
import hashlib
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
ENRICHMENT = os.path.join(HERE, "enrichment")
REGIME = os.path.join(HERE, "regime")
SESSION = "2024-12-23"
RETRIEVED = "1734946200000"

# symbol: (circulating market cap in CNY, quote session, current amount,
#          corporate-action conflicts, announcement titles (date, title))
SAMPLE = {
    "bj830799": (3.1e9, SESSION, 4.2e7, 0, [("2024-12-16", "关于股东股份质押的公告")]),
    "sh600000": (2.36e11, SESSION, 1.21e9, 0, [("2024-12-23", "2024年第三季度业绩预告"),
                                                ("2024-11-29", "2023年年度审计报告")]),
    "sh600519": (1.86e12, SESSION, 4.93e9, 0, [("2024-12-23", "关于重大合同中标的公告")]),
    "sh688981": (1.52e11, "2024-12-20", 6.8e9, 0, [("2024-12-23", "股票交易严重异常波动公告")]),
    "sz000001": (2.2e11, SESSION, 1.64e9, 1, [("2024-12-23", "关于召开股东大会的通知")]),
    "sz300750": (9.4e11, SESSION, 5.1e9, 0, [("2024-12-23", "关于股票停牌的风险提示公告"),
                                              ("2024-12-02", "关于控股股东部分股份质押的公告")]),
}


def write(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False, indent=2)
        f.write("\n")


def digest(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def main():
    evidence = []
    for symbol, (cap, quote_session, amount, conflicts, titles) in SAMPLE.items():
        write(os.path.join(ENRICHMENT, "fundamentals", symbol + ".json"), {
            "contract": "kestrane.sina-fundamentals-bundle.v1",
            "symbol": symbol,
            "valuation": {"circulating_market_cap": cap, "quote_effective_session": quote_session},
        })
        write(os.path.join(ENRICHMENT, "actions", symbol + ".json"), {
            "contract": "kestrane.sina-actions-evidence-bundle.v1",
            "symbol": symbol,
            "conflicts": [{"category": "share-bonus", "effective_session": "2024-07-04"}] * conflicts,
            "unavailable_categories": ["structured-equity-pledging"],
        })
        records = []
        for number, (date, title) in enumerate(titles, start=1):
            raw = title.encode("gbk")
            announcement_id = "%s-%d" % (symbol, number)
            records.append({
                "announcement_id": announcement_id,
                "publication_date": date,
                "detail_uri": "https://vip.stock.finance.sina.com.cn/corp/view/vCB_AllBulletinDetail.php?id="
                              + announcement_id,
                "title_encoding": "gbk",
                "raw_title_base64": base64.b64encode(raw).decode("ascii"),
                "raw_title_digest": digest(raw),
            })
        write(os.path.join(ENRICHMENT, "disclosures", symbol + ".json"), {
            "contract": "kestrane.sina-disclosure-news-bundle.v1",
            "symbol": symbol,
            "announcement_pages": [{"contract": "kestrane.sina-announcement-page-evidence.v1", "page": 1,
                                    "records": records}],
        })
        evidence.append({"symbol": symbol, "observed_facts": [
            {"metric": "amount", "value": amount},
            {"metric": "aggregate_quote_present", "value": True},
        ]})
    write(os.path.join(ENRICHMENT, "accessibility", "selected-batch.json"), {
        "contract": "kestrane.sina-accessibility-evidence-batch.v1",
        "effective_session": SESSION,
        "retrieved_at_unix_ms": RETRIEVED,
        "evidence": evidence,
        "acquisition_failures": [],
    })

    write(os.path.join(REGIME, "breadth.json"), {
        "contract": "kestrane.full-market-breadth-evidence.v1",
        "advancing": 2104, "declining": 2911, "advancing_share_of_directional": 2104 / (2104 + 2911),
        "missing_components": [], "component_complete": True,
    })
    write(os.path.join(REGIME, "broad-market.json"), {
        "contract": "kestrane.sina-broad-market-evidence.v1",
        "proxies": [
            {"contract": "kestrane.sina-broad-market-proxy-evidence.v1", "symbol": "sh000001",
             "current_close": 3368.07, "average_60d": 3301.15, "missing_components": [], "component_complete": True},
            {"contract": "kestrane.sina-broad-market-proxy-evidence.v1", "symbol": "sz399001",
             "current_close": 10649.03, "average_60d": 10512.6, "missing_components": [], "component_complete": True},
            {"contract": "kestrane.sina-broad-market-proxy-evidence.v1", "symbol": "sz399006",
             "current_close": 2195.12, "average_60d": 2206.4, "missing_components": [], "component_complete": True},
        ],
    })
    write(os.path.join(REGIME, "benchmark.json"), {
        "contract": "kestrane.csi-all-share-regime-evidence.v1",
        "missing_components": ["current-session-close"], "component_complete": False,
        "provenance": {"source_effective_session": "2024-12-20"},
    })


if __name__ == "__main__":
    main()
