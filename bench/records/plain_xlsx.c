/* The export done directly with libxlsxwriter, as a yardstick for the automation layer:
 * reads tab-separated rows (the first holds the titles) and writes the same cells and formats. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xlsxwriter.h>

/* Copies a tab-separated file into one worksheet, line by line, cutting each line in place at its
   tabs and writing every field as a string. Fields past the eleventh are dropped, and a line must
   fit the buffer with its line end and terminator. */
enum
{
    kColumns = 11,
    kLineMax = 4096
};

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s ROWS.tsv OUT.xlsx\n", argv[0]);
        return 2;
    }
    FILE *in = fopen(argv[1], "rb");
    if (!in) {
        perror(argv[1]);
        return 1;
    }
    lxw_workbook *book = workbook_new(argv[2]);
    lxw_worksheet *sheet = workbook_add_worksheet(book, "Sheet1");
    lxw_format *title = workbook_add_format(book);
    format_set_pattern(title, LXW_PATTERN_SOLID);
    format_set_bg_color(title, 0x169BD5);
    format_set_align(title, LXW_ALIGN_CENTER);
    format_set_align(title, LXW_ALIGN_VERTICAL_CENTER);
    lxw_format *left = workbook_add_format(book);
    format_set_align(left, LXW_ALIGN_LEFT);
    worksheet_set_column(sheet, 0, kColumns - 1, 15, NULL);

    char line[kLineMax];
    lxw_row_t row = 0;
    while (fgets(line, sizeof line, in)) {
        line[strcspn(line, "\r\n")] = '\0';
        char *field = line;
        for (lxw_col_t column = 0; column < kColumns && field; ++column) {
            /* Searching for one tab at a time keeps empty fields in their column, where strtok
               would merge neighbouring tabs. */
            char *tab = strchr(field, '\t');
            if (tab)
                *tab = '\0';
            worksheet_write_string(sheet, row, column, field, row == 0 ? title : left);
            field = tab ? tab + 1 : NULL;
        }
        ++row;
    }
    fclose(in);
    /* libxlsxwriter assembles the file in this call, so its result decides the exit code. */
    return workbook_close(book) == LXW_NO_ERROR ? 0 : 1;
}
