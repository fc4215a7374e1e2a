/* Grammar of Plexon rule files: one rule per line, an action, "on", then "any" or field-value
 * pairs. The first error ends the parse. */
%code requires {
#include <stdint.h>
struct rules_parse_ctx;
}

%code top {
#define _GNU_SOURCE
}

%code {
#include "plexon_impl.h"

#include <errno.h>
#include <string.h>

#define YYINITDEPTH RULES_STACK_INIT
#define YYMAXDEPTH RULES_STACK_MAX

static int rules_lex(RULES_STYPE *lval, struct rules_parse_ctx *ctx);
static void rules_error(struct rules_parse_ctx *ctx, const char *msg);
static int num_u32(struct rules_parse_ctx *ctx, const char *word, uint32_t *out);
static int num_u64(struct rules_parse_ctx *ctx, const char *word, uint64_t *out);
static int add_match(struct rules_parse_ctx *ctx, uint64_t code, const void *value);
}

%define api.prefix {rules_}
%define api.pure full
%define api.token.prefix {TOK_}
%define parse.error verbose
%param {struct rules_parse_ctx *ctx}

%union {
	char *word;
	uint32_t u32;
	uint64_t u64;
	uint32_t action;
}

%token PASS DROP POISON ON ANY
%token <word> STRING
%token PROCESS_PID PROCESS_PPID PROCESS_UID PROCESS_GID PROCESS_SID PROCESS_EXE
%token FILE_PATH FILE_EXEC_CHANGE EVENT_SCOPE POD_NAME CONTAINER_IMAGE

%type <u32> num_u32
%type <u64> num_u64

%%

grammar:
	%empty
	| grammar '\n'
	| grammar rule '\n'
	| error { YYABORT; }
	;

rule:
	action ON matchbody { ctx->cur_rule = NULL; }
	;

action:
	PASS {
		if ((ctx->cur_rule = plexon_ruleset_add_rule(ctx->rs, PLEXON_RA_PASS, 0)) == NULL) {
			plexon_parse(ctx, "can't add rule");
			YYABORT;
		}
	}
	| DROP {
		if ((ctx->cur_rule = plexon_ruleset_add_rule(ctx->rs, PLEXON_RA_DROP, 0)) == NULL) {
			plexon_parse(ctx, "can't add rule");
			YYABORT;
		}
	}
	| POISON num_u64 {
		if ((ctx->cur_rule = plexon_ruleset_add_rule(ctx->rs, PLEXON_RA_POISON, $2)) == NULL) {
			plexon_parse(ctx, "can't add rule");
			YYABORT;
		}
	}
	;

matchbody:
	ANY
	| matchlist
	;

matchlist:
	match
	| matchlist match
	;

match:
	PROCESS_PID num_u32 { if (add_match(ctx, PLEXON_RF_PID, &$2)) YYABORT; }
	| PROCESS_PPID num_u32 { if (add_match(ctx, PLEXON_RF_PPID, &$2)) YYABORT; }
	| PROCESS_UID num_u32 { if (add_match(ctx, PLEXON_RF_UID, &$2)) YYABORT; }
	| PROCESS_GID num_u32 { if (add_match(ctx, PLEXON_RF_GID, &$2)) YYABORT; }
	| PROCESS_SID num_u32 { if (add_match(ctx, PLEXON_RF_SID, &$2)) YYABORT; }
	| PROCESS_EXE STRING { if (add_match(ctx, PLEXON_RF_EXE, $2)) YYABORT; }
	| FILE_PATH STRING { if (add_match(ctx, PLEXON_RF_FILEPATH, $2)) YYABORT; }
	| FILE_EXEC_CHANGE { if (add_match(ctx, PLEXON_RF_FILE_EXEC_CHANGE, NULL)) YYABORT; }
	| EVENT_SCOPE STRING {
		uint32_t scope = 1;

		if (strcmp($2, "container") != 0) {
			plexon_parse(ctx, "bad event scope: %s", $2);
			YYABORT;
		}
		if (add_match(ctx, PLEXON_RF_EVENT_SCOPE, &scope))
			YYABORT;
	}
	| POD_NAME STRING { if (add_match(ctx, PLEXON_RF_POD_NAME, $2)) YYABORT; }
	| CONTAINER_IMAGE STRING { if (add_match(ctx, PLEXON_RF_CONTAINER_IMAGE, $2)) YYABORT; }
	| POISON num_u64 { if (add_match(ctx, PLEXON_RF_POISON, &$2)) YYABORT; }
	;

num_u32:
	STRING { if (num_u32(ctx, $1, &$$)) YYABORT; }
	;

num_u64:
	STRING { if (num_u64(ctx, $1, &$$)) YYABORT; }
	;

%%

static int rules_lex(RULES_STYPE *lval, struct rules_parse_ctx *ctx)
{
	int tok = rules_scan(ctx, &lval->word);

	switch (tok) {
	case -1:
		return TOK_RULES_error;
	case 0:
		return TOK_YYEOF;
	default:
		return tok;
	}
}

static void rules_error(struct rules_parse_ctx *ctx, const char *msg)
{
	plexon_parse(ctx, "%s", msg);
}

static int num_u32(struct rules_parse_ctx *ctx, const char *word, uint32_t *out)
{
	const char *err = NULL;
	long long v = strtonum(word, 0, 4294967295ll, &err);

	if (err != NULL) {
		plexon_parse(ctx, "bad number: %s: %s", word, err);
		return -1;
	}
	*out = (uint32_t)v;
	return 0;
}

static int num_u64(struct rules_parse_ctx *ctx, const char *word, uint64_t *out)
{
	if (parse_u64(out, word, 10) != 0) {
		plexon_parse(ctx, "bad number: %s", word);
		return -1;
	}
	return 0;
}

static int add_match(struct rules_parse_ctx *ctx, uint64_t code, const void *value)
{
	if (ctx->cur_rule == NULL) {
		plexon_parse(ctx, "parser bug, cur_rule is NULL");
		return -1;
	}
	if (plexon_rule_add_field(ctx->cur_rule, code, value) != 0) {
		plexon_parse(ctx, "can't add match field");
		return -1;
	}
	return 0;
}
