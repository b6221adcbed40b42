var sh600000hfq={"total":1,"data":[{"d":"2024-07-11","f":"19.8765432100"}]}
/* hfq adjustment factors */
