#!/usr/bin/env python3
"""Writes the Sina fundamentals fixtures: the four financial-report datasets of
sh600000 from the quotes API (JSON, UTF-8) and its valuation payload from the
quote list (two script assignments, GBK). The figures are made up; only the
shapes are those of the real endpoints. Run it again only to change them; its
output is committed."""

import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")


def item(field, title, value):
    return {"item_field": field, "item_title": title, "item_value": value,
            "item_display_type": 1, "item_precision": "2", "item_number": "元"}


# Periods as the provider lists them: not in date order (the September quarter
# after the older annual report), one without a publication date.
PERIODS = [
    ("20231231", "2023年报", 4, "20240330", 1711785600.75),
    ("20221231", "2022年报", 4, "20230329", 1680048000),
    ("20230930", "2023三季报", 3, "", None),
]

DATASETS = {
    "gjzb": [("EPS", "基本每股收益", "1.2600"), ("BPS", "每股净资产", "22.1300")],
    "lrb": [("BIZINCO", "营业总收入", "173434000000.00"), ("NETPROFIT", "净利润", "36702000000.00")],
    "fzb": [("TOTASSET", "资产总计", "9007247000000.00"), ("TOTLIAB", "负债合计", "8287219000000.00")],
    "llb": [("MANANETR", "经营活动产生的现金流量净额", "-121360000000.00")],
}


def report(code):
    report_list = {}
    for date, _, _, published, updated in PERIODS:
        entry = {"rType": "合并期末", "rCurrency": "CNY", "data_source": "定期报告",
                 "is_audit": "是" if date.endswith("1231") else "未审计",
                 "publish_date": published}
        if updated is not None:
            entry["update_time"] = updated
        entry["data"] = [item(f, t, v) for f, t, v in DATASETS[code]]
        report_list[date] = entry
    return {"result": {"status": {"code": 0}, "data": {
        "report_count": "84",
        "report_date": [{"date_value": d, "date_description": desc, "date_type": t}
                        for d, desc, t, _, _ in PERIODS],
        "report_list": report_list}}}


def quote_fields():
    # name, open, previous close, price, high, low, bid, ask, volume, amount,
    # five bids and five asks (volume, price), date, time, status, and the
    # empty field after the trailing comma.
    book = []
    for i in range(5):
        book += [str(100000 + i * 1000), f"{8.30 - i * 0.01:.3f}"]
    for i in range(5):
        book += [str(200000 + i * 1000), f"{8.31 + i * 0.01:.3f}"]
    return (["浦发银行", "8.250", "8.240", "8.300", "8.350", "8.210", "8.300", "8.310",
             "36265321", "300897241.000"] + book + ["2024-03-29", "15:00:00", "00", ""])


def static_fields():
    return ["A", "pfyh", "8.2400", "1.2600", "0.3100", "22.1300", "3.4500",
            "2935208.0350", "2935208.0350", "2935208.0350", "0", "CNY", "367.0200",
            "0.0000", "1", "normal", "20231231|2023年报", "20240331|2024一季报", "",
            "浦东发展银行"]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    for code in DATASETS:
        text = json.dumps(report(code), ensure_ascii=False, separators=(",", ":"))
        write(os.path.join(FIXTURES, "quotes.sina.cn", f"finance-report-sh600000-{code}.json"),
              text.encode("utf-8"))
    payload = ('var hq_str_sh600000="' + ",".join(quote_fields()) + '";\n'
               'var hq_str_sh600000_i="' + ",".join(static_fields()) + '";\n')
    write(os.path.join(FIXTURES, "hq.sinajs.cn", "valuation-sh600000.gbk"), payload.encode("gbk"))


if __name__ == "__main__":
    main()
