"""The one test account; every value here is published in the README."""

PHONE = "13800000000"
PASSWORD = "test-password"
CAPTCHA_CODE = "4321"
TOKEN = "standin-token.0001"
BEARER = "Bearer " + TOKEN

USER = {
    "id": 1001,
    "name": "测试医生",
    "phone": PHONE,
    "role_code": "doctor",
    "role_name": "医生",
    "department_name": "全科门诊",
    "tenant_id": 1,
    "tenant_name": "测试诊所",
}
