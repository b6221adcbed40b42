/* The floor a store command starts from: a program that opens the store file
 * given as its argument with sqlite3_open_v2 and closes it again. */
#include <sqlite3.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sqlite3* db = 0;
  int rc = sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, 0);
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}
