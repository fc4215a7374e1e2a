grammar Rulq;

singleStatement
    : statement EOF
    ;

singleExpression
    : expression EOF
    ;

// No EOF here: what follows a complete statement is the caller's to judge.
statement
    : query pipe*
    ;

query
    : sequence
    | join
    | eventFilter
    ;

sequenceParams
    : WITH MAXSPAN ASGN timeUnit
    ;

sequence
    : SEQUENCE (by=joinKeys sequenceParams? | sequenceParams trailingBy=joinKeys?)?
      sequenceTerm sequenceTerm+ (UNTIL until=sequenceTerm)?
    ;

join
    : JOIN by=joinKeys? joinTerm joinTerm+ (UNTIL until=joinTerm)?
    ;

pipe
    : PIPE name=IDENTIFIER (booleanExpression (COMMA booleanExpression)*)?
    ;

joinKeys
    : BY expression (COMMA expression)*
    ;

joinTerm
    : subquery by=joinKeys?
    ;

sequenceTerm
    : subquery by=joinKeys? (WITH key=IDENTIFIER ASGN value=INTEGER_VALUE)? (AS alias=IDENTIFIER)?
    ;

subquery
    : LB eventFilter RB
    ;

eventFilter
    : (ANY | event=eventValue) WHERE expression
    ;

expression
    : booleanExpression
    ;

// Alternative order is precedence: later binary alternatives bind looser.
booleanExpression
    : NOT booleanExpression                                    # LogicalNot
    | relationship=IDENTIFIER OF subquery                      # ProcessCheck
    | valueExpression                                          # BooleanDefault
    | left=booleanExpression op=AND right=booleanExpression    # LogicalBinary
    | left=booleanExpression op=OR right=booleanExpression     # LogicalBinary
    ;

valueExpression
    : operatorExpression                                                          # ValueExpressionDefault
    | left=operatorExpression op=comparisonOperator right=operatorExpression      # Comparison
    ;

operatorExpression
    : primaryExpression                                                           # OperatorExpressionDefault
    | primaryExpression NOT? op=(IN | IN_I) LP expression (COMMA expression)* RP  # InSet
    | primaryExpression op=stringPredicateOperator
      (constant | LP constant (COMMA constant)* RP)                               # StringPredicate
    | op=(MINUS | PLUS) operatorExpression                                        # ArithmeticUnary
    | left=operatorExpression op=(ASTERISK | SLASH | PERCENT) right=operatorExpression  # ArithmeticBinary
    | left=operatorExpression op=(PLUS | MINUS) right=operatorExpression          # ArithmeticBinary
    ;

stringPredicateOperator
    : LIKE | LIKE_I | REGEX | REGEX_I | COLON
    ;

primaryExpression
    : constant                  # ConstantDefault
    | functionExpression        # Function
    | qualifiedName             # Dereference
    | LP expression RP          # ParenthesizedExpression
    ;

functionExpression
    : name=functionName LP (expression (COMMA expression)*)? RP
    ;

functionName
    : IDENTIFIER | INSENSITIVE_IDENTIFIER
    ;

constant
    : NULL_LITERAL              # NullLiteral
    | number                    # NumericLiteral
    | booleanValue              # BooleanLiteral
    | string                    # StringLiteral
    ;

comparisonOperator
    : EQ | NEQ | LT | LTE | GT | GTE
    ;

booleanValue
    : TRUE_LITERAL | FALSE_LITERAL
    ;

qualifiedName
    : base=qualifiedName DOT name=identifier                # Attribute
    | base=qualifiedName LB index=INTEGER_VALUE RB          # ArrayIndex
    | name=identifier                                       # RootAttribute
    | name=VARIABLE                                         # Variable
    ;

identifier
    : IDENTIFIER | QUOTED_IDENTIFIER
    ;

timeUnit
    : number unit=IDENTIFIER?
    ;

number
    : DECIMAL_VALUE             # DecimalLiteral
    | INTEGER_VALUE             # IntegerLiteral
    ;

string
    : STRING
    ;

eventValue
    : IDENTIFIER
    ;

// The order of the lexer rules fixes the token numbers and settles ties of equal length.
AND: 'and';
ANY: 'any';
AS: 'as';
BY: 'by';
IN: 'in';
IN_I: 'in~';
JOIN: 'join';
LIKE: 'like';
LIKE_I: 'like~';
REGEX: 'regex';
REGEX_I: 'regex~';
MAXSPAN: 'maxspan';
NOT: 'not';
OF: 'of';
OR: 'or';
SEQUENCE: 'sequence';
UNTIL: 'until';
WHERE: 'where';
WITH: 'with';
FALSE_LITERAL: 'false';
NULL_LITERAL: 'null';
TRUE_LITERAL: 'true';
COLON: ':';
ASGN: '=';
EQ: '==';
NEQ: '!=';
LT: '<';
LTE: '<=';
GT: '>';
GTE: '>=';
PLUS: '+';
MINUS: '-';
ASTERISK: '*';
SLASH: '/';
PERCENT: '%';
DOT: '.';
COMMA: ',';
LB: '[';
RB: ']';
LP: '(';
RP: ')';
PIPE: '|';

fragment HEX_DIGIT
    : [0-9A-Fa-f]
    ;

fragment STRING_ESCAPE
    : '\\' ~[\t\n\ru]
    | '\\' 'u' '{' HEX_DIGIT+ '}'
    ;

fragment UNESCAPED_CHAR
    : ~[\t\n\r"\\]
    ;

STRING
    : '"' (STRING_ESCAPE | UNESCAPED_CHAR)* '"'
    | '"""' ~[\t\n\r]*? '"""' '"'? '"'?
    | '\'' ('\\' [btnfr"'\\] | ~[\n\r'\\])* '\''
    | '?"' ('\\"' | ~[\t\n\r"])* '"'
    | '?\'' ('\\\'' | ~[\t\n\r'])* '\''
    ;

INTEGER_VALUE
    : DIGIT+
    ;

DECIMAL_VALUE
    : DIGIT+ DOT DIGIT*
    | DOT DIGIT+
    | DIGIT+ (DOT DIGIT*)? EXPONENT
    | DOT DIGIT+ EXPONENT
    ;

IDENTIFIER
    : (LETTER | [@_]) (LETTER | DIGIT | '_')*
    ;

INSENSITIVE_IDENTIFIER
    : (LETTER | [@_]) (LETTER | DIGIT | '_')* '~'
    ;

VARIABLE
    : '$' LETTER (LETTER | DIGIT | '_')*
    ;

QUOTED_IDENTIFIER
    : '`' (~'`' | '``')* '`'
    ;

fragment EXPONENT
    : [Ee] [+-]? DIGIT+
    ;

fragment DIGIT
    : [0-9]
    ;

fragment LETTER
    : [A-Za-z]
    ;

LINE_COMMENT
    : '//' ~[\r\n]* '\r'? '\n'? -> channel(HIDDEN)
    ;

BRACKETED_COMMENT
    : '/*' (BRACKETED_COMMENT | .)*? '*/' -> channel(HIDDEN)
    ;

WS
    : [ \t\r\n]+ -> channel(HIDDEN)
    ;
