#!/usr/bin/env python3
"""Writes the fake upstream's answers for the demo's fundamentals step: the four
financial-report datasets of sh600519 from the Sina quotes API and its valuation
(quote and static information, GBK) from the quote list, priced at the sample's
synthetic close of 2024-12-23. The figures are made up; only the shapes of the
responses are those of the real endpoints. Run it after generate.py, and again
only to change the sample; its output is committed."""

import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
UP = os.path.join(HERE, "upstream")
SYMBOL = "sh600519"

# Report periods as the provider lists them, newest first.
PERIODS = [
    ("20240930", "2024三季报", 3, "20241026", 1729900800),
    ("20240630", "2024中报", 2, "20240809", 1723161600),
    ("20240331", "2024一季报", 1, "20240427", 1714176000),
    ("20231231", "2023年报", 4, "20240403", 1712102400),
]
DATASETS = {
    "gjzb": [("EPS", "基本每股收益", ["49.6000", "33.1900", "19.1600", "59.4900"]),
             ("BPS", "每股净资产", ["200.4400", "186.3900", "205.2800", "186.4200"])],
    "lrb": [("BIZINCO", "营业总收入", ["120480000000.00", "83450000000.00", "46490000000.00", "150560000000.00"]),
            ("NETPROFIT", "净利润", ["62300000000.00", "41700000000.00", "24070000000.00", "74730000000.00"])],
    "fzb": [("TOTASSET", "资产总计", ["286450000000.00", "265430000000.00", "297490000000.00", "275950000000.00"]),
            ("TOTLIAB", "负债合计", ["29130000000.00", "27200000000.00", "31530000000.00", "54050000000.00"])],
    "llb": [("MANANETR", "经营活动产生的现金流量净额",
             ["46730000000.00", "28020000000.00", "8570000000.00", "66590000000.00"])],
}


def report(code, datasets=DATASETS):
    """The report API's answer for one dataset code, its line items from `datasets`."""
    report_list = {}
    for index, (date, _, _, published, updated) in enumerate(PERIODS):
        report_list[date] = {
            "rType": "合并期末", "rCurrency": "CNY", "data_source": "定期报告",
            "is_audit": "是" if date.endswith("1231") else "未审计",
            "publish_date": published, "update_time": updated,
            "data": [{"item_field": field, "item_title": title, "item_value": values[index],
                      "item_display_type": 1, "item_precision": "2", "item_number": "元"}
                     for field, title, values in datasets[code]]}
    return {"result": {"status": {"code": 0}, "data": {
        "report_count": "96",
        "report_date": [{"date_value": d, "date_description": desc, "date_type": t}
                        for d, desc, t, _, _ in PERIODS],
        "report_list": report_list}}}


def sync_day_quote(symbol=SYMBOL):
    """The sample's quote line of the symbol on the sync day, as fields."""
    with open(os.path.join(UP, "hq.sinajs.cn", "list-sync-day.gbk"), "rb") as f:
        for line in f.read().decode("gbk").splitlines():
            prefix = "var hq_str_" + symbol + '="'
            if line.startswith(prefix):
                return line[len(prefix):line.rindex('";')].split(",")
    raise SystemExit("generate_fundamentals: no quote of " + symbol + " in list-sync-day.gbk")


def main():
    routes = []
    for code in DATASETS:
        name = f"finance-report-{SYMBOL}-{code}.json"
        with open(os.path.join(UP, "quotes.sina.cn", name), "wb") as f:
            f.write(json.dumps(report(code), ensure_ascii=False, separators=(",", ":")).encode("utf-8"))
        routes.append({"method": "GET",
                       "target": "/quotes.sina.cn/cn/api/openapi.php/CompanyFinanceService.getFinanceReport2022"
                                 f"?paperCode={SYMBOL}&source={code}&page=1&num=20",
                       "responses": [{"headers": [["Content-Type", "application/json; charset=utf-8"]],
                                      "body_file": "quotes.sina.cn/" + name}]})

    quote = sync_day_quote() + [""]  # the quote list ends each quote with a comma
    info = ["A", "gzmt", "1480.0000", "66.8400", "31.7600", "200.4400", "24.5100",
            "125619.7800", "125619.7800", "125619.7800", "0", "CNY", "747.3400", "0.0000",
            "1", "normal", "20231231|2023年报", "20240930|2024三季报", "", "贵州茅台酒股份有限公司"]
    payload = ('var hq_str_' + SYMBOL + '="' + ",".join(quote) + '";\n'
               'var hq_str_' + SYMBOL + '_i="' + ",".join(info) + '";\n')
    name = f"valuation-{SYMBOL}.gbk"
    with open(os.path.join(UP, "hq.sinajs.cn", name), "wb") as f:
        f.write(payload.encode("gbk"))
    routes.append({"method": "GET", "target": f"/hq.sinajs.cn/list={SYMBOL},{SYMBOL}_i",
                   "responses": [{"headers": [["Content-Type", "application/javascript; charset=GB18030"]],
                                  "body_file": "hq.sinajs.cn/" + name}]})

    with open(os.path.join(UP, "kestrane_sina_fundamentals.json"), "w", encoding="utf-8") as f:
        json.dump({"routes": routes}, f, ensure_ascii=False, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
