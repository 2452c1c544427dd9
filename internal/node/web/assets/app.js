// Operator page script: runs after common.js in the same script scope.
'use strict';
