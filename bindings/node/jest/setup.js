'use strict';
require('../lib/runner').workerServer();
