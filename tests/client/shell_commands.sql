-- The shell's commands between statements, as a person types them.
.accelerate
.explain on
SELECT k, sum(v) AS total FROM t GROUP BY k ORDER BY k;
SELECT name, count(*) AS n FROM t WHERE k > 0 GROUP BY name ORDER BY name;
SELECT k, median(v) AS mid FROM t GROUP BY k ORDER BY k LIMIT 2;
INSERT INTO t VALUES (1, 100, 'z');
SELECT k, sum(v) AS total FROM t GROUP BY k ORDER BY k;
SELECT k, sum(v) AS total FROM t GROUP BY k ORDER BY k;
.explain off
.timer on
SELECT count(*) AS n FROM t;
.timer off
.accelerate
.stats
.bogus
.explain sideways
.accelerate missing
.accelerate t;
SELECT 'still running' AS after,
.5 AS half; -- a line that starts with a dot inside a statement is part of it
