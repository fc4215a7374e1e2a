/* Reading rule files: the hand-written scanner, the error reporter and the parse entry point.
 * The grammar itself is generated from rules.y. */
#define _GNU_SOURCE
#include "plexon_impl.h"
#include "rules_parse.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

static const struct {
	const char *word;
	int token;
} keywords[] = {
	{"pass", TOK_PASS},
	{"drop", TOK_DROP},
	{"poison", TOK_POISON},
	{"on", TOK_ON},
	{"any", TOK_ANY},
	{"process.pid", TOK_PROCESS_PID},
	{"process.ppid", TOK_PROCESS_PPID},
	{"process.uid", TOK_PROCESS_UID},
	{"process.gid", TOK_PROCESS_GID},
	{"process.sid", TOK_PROCESS_SID},
	{"process.exe", TOK_PROCESS_EXE},
	{"file.path", TOK_FILE_PATH},
	{"file.exec_change", TOK_FILE_EXEC_CHANGE},
	{"event.scope", TOK_EVENT_SCOPE},
	{"pod.name", TOK_POD_NAME},
	{"container.image", TOK_CONTAINER_IMAGE},
};

void plexon_parse(struct rules_parse_ctx *ctx, const char *fmt, ...)
{
	char msg[RULES_ERROR_MAX];
	va_list ap;
	int n;

	if (ctx->error)
		return;
	ctx->error = 1;
	va_start(ap, fmt);
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	n = snprintf(ctx->errbuf, sizeof(ctx->errbuf), "plexon_parse: %s", msg);
	if (n >= 0 && (size_t)n < sizeof(ctx->errbuf))
		snprintf(ctx->errbuf + n, sizeof(ctx->errbuf) - (size_t)n, " at line %lu column %lu",
			 ctx->line + 1, ctx->column + 1);
}

/* A read error ends the input for good. */
static int input_failed(struct rules_parse_ctx *ctx)
{
	if (!ferror(ctx->in))
		return 0;
	if (!ctx->eof)
		plexon_parse(ctx, "input error reading config");
	ctx->eof = 1;
	ctx->eof_returned = 1;
	return 1;
}

static int end_of_input(struct rules_parse_ctx *ctx)
{
	if (input_failed(ctx))
		return -1;
	ctx->eof = 1;
	ctx->eof_returned = 1;
	return '\n';
}

static int keep_word(struct rules_parse_ctx *ctx, size_t len, char **word)
{
	struct rules_string *s = malloc(sizeof(*s) + len + 1);

	if (s == NULL) {
		plexon_parse(ctx, "%s", strerror(errno));
		return -1;
	}
	memcpy(s->text, ctx->word, len + 1);
	s->next = ctx->strings;
	ctx->strings = s;
	*word = s->text;
	return TOK_STRING;
}

static int scan_word(struct rules_parse_ctx *ctx, char **word)
{
	size_t n = 0;
	int quoted = 0, had_quotes = 0, c;
	unsigned long quote_column = 0;

	for (;;) {
		c = getc(ctx->in);
		if (c == EOF) {
			if (input_failed(ctx))
				return -1;
			if (quoted) {
				plexon_parse(ctx, "unterminated quotes in column %lu", quote_column + 1);
				return -1;
			}
			break;
		}
		if (!quoted && (c == ' ' || c == '\t' || c == '#' || c == '\n')) {
			ungetc(c, ctx->in);
			break;
		}
		if (c == '\n') {
			plexon_parse(ctx, "unterminated quotes in column %lu", quote_column + 1);
			return -1;
		}
		if (c == '\0') {
			plexon_parse(ctx, "unallowed character NUL in column %lu", ctx->column + 1);
			return -1;
		}
		ctx->column++;
		if (c == '"') {
			if (!quoted)
				quote_column = ctx->column - 1;
			quoted = !quoted;
			had_quotes = 1;
			continue;
		}
		if (c == '\\') {
			c = getc(ctx->in);
			if (c == EOF) {
				if (input_failed(ctx))
					return -1;
				plexon_parse(ctx, "unterminated escape in column %lu", ctx->column);
				return -1;
			}
			if (c == '\n') {
				ctx->line++;
				ctx->column = 0;
				continue;
			}
			if (c == '\0') {
				plexon_parse(ctx, "unallowed character NUL in column %lu",
					     ctx->column + 1);
				return -1;
			}
			ctx->column++;
		}
		ctx->word[n++] = (char)c;
		if (n >= RULES_WORD_MAX - 1) {
			plexon_parse(ctx, "too long line");
			return -1;
		}
	}
	ctx->word[n] = '\0';
	if (!had_quotes)
		for (size_t i = 0; i < sizeof(keywords) / sizeof(keywords[0]); i++)
			if (strcmp(ctx->word, keywords[i].word) == 0)
				return keywords[i].token;
	return keep_word(ctx, n, word);
}

int rules_scan(struct rules_parse_ctx *ctx, char **word)
{
	int c;

	if (ctx->newline_pending) {
		ctx->line++;
		ctx->column = 0;
		ctx->newline_pending = 0;
	}
	if (ctx->eof_returned)
		return input_failed(ctx) ? -1 : 0;
	do {
		c = getc(ctx->in);
		if (c == ' ' || c == '\t')
			ctx->column++;
	} while (c == ' ' || c == '\t');
	if (c == '#') {
		do
			c = getc(ctx->in);
		while (c != '\n' && c != EOF);
	}
	if (c == EOF)
		return end_of_input(ctx);
	if (c == '\n') {
		ctx->newline_pending = 1;
		return '\n';
	}
	ungetc(c, ctx->in);
	return scan_word(ctx, word);
}

void rules_strings_free(struct rules_parse_ctx *ctx)
{
	struct rules_string *s, *next;

	for (s = ctx->strings; s != NULL; s = next) {
		next = s->next;
		free(s);
	}
	ctx->strings = NULL;
}

int plexon_ruleset_parse(struct plexon_ruleset *rs, FILE *stream, char *errbuf, size_t errsize)
{
	struct rules_parse_ctx *ctx;
	int rc;

	if (rs == NULL || stream == NULL) {
		errno = EINVAL;
		return -1;
	}
	plexon_ruleset_init(rs);
	ctx = calloc(1, sizeof(*ctx));
	if (ctx == NULL)
		return -1;
	ctx->in = stream;
	ctx->rs = rs;
	rc = rules_parse(ctx);
	rules_strings_free(ctx);
	if (rc != 0 || ctx->error) {
		if (!ctx->error)
			plexon_parse(ctx, "parse failed");
		if (errbuf != NULL && errsize > 0)
			plexon_strlcpy(errbuf, ctx->errbuf, errsize);
		plexon_ruleset_free(rs);
		free(ctx);
		errno = EINVAL;
		return -1;
	}
	free(ctx);
	return 0;
}
