#!/usr/bin/env python3
"""Writes the small regime root that `make demo` gives the policy filter
(step 70) while the regime programs have no demo steps of their own: the
breadth, broad-market and benchmark evidence, in the shapes those programs
print. The figures are made up. Run it again only to change the sample; its
output is committed. (The enrichment root is the enrichment import's own, from
step 40.)"""

import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
REGIME = os.path.join(HERE, "regime")


def write(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False, indent=2)
        f.write("\n")


def main():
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
